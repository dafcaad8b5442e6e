// Items of the simulated controller that change by themselves, stepped at a period: a counting word
// (a ramp) or a toggling bit, so that a host polling them sees live values.
#ifndef KV_SIMULATOR_CHANGING_ITEMS_H
#define KV_SIMULATOR_CHANGING_ITEMS_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "ControllerMemory.h"

namespace simulator {

struct ChangingItem {
    std::string Item;       // as in an assignment, such as "DM0100" or "00105"
    std::uint32_t PeriodMs; // one step each period from the start of serving
};

// Parses "ITEM:PERIOD_MS" (--ramp and --toggle take the same form; a step is the same for both, a
// word counts up and a bit toggles). False with a reason in `error`, checked against `memory`.
bool ParseChangingItem(const std::string& text, ControllerMemory& memory, ChangingItem& item, std::string& error);

// Brings every item up to date for the time `elapsed` since serving started: the steps due since the
// last call are applied. Called before each command is answered, so no timer is needed.
class ChangingItems {
public:
    explicit ChangingItems(std::vector<ChangingItem> items) : Items(std::move(items)), StepsDone(Items.size(), 0) {}

    void CatchUp(ControllerMemory& memory, std::chrono::milliseconds elapsed);

private:
    std::vector<ChangingItem> Items;
    std::vector<std::uint64_t> StepsDone;
};

} // namespace simulator

#endif
