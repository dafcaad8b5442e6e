// Stepping the items that change by themselves, on the simulator's serving time.
#include "ChangingItems.h"

#include <memory>

#include "InitialValues.h"

namespace simulator {
namespace {
constexpr std::uint32_t kLongestPeriodMs = 86400000;
constexpr std::uint64_t kWordSteps = 65536;
} // namespace

bool ParseChangingItem(const std::string& text, ControllerMemory& memory, ChangingItem& item, std::string& error) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
        error = "\"" + text + "\" is not of the form ITEM:PERIOD_MS";
        return false;
    }
    unsigned long long period = 0;
    for (std::size_t i = colon + 1; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9' || period > kLongestPeriodMs) {
            error = "\"" + text + "\": the period must be milliseconds from 1 to 86400000";
            return false;
        }
        period = period * 10 + static_cast<unsigned>(text[i] - '0');
    }
    if (period == 0 || period > kLongestPeriodMs) {
        error = "\"" + text + "\": the period must be milliseconds from 1 to 86400000";
        return false;
    }
    // Stepping a copy checks the name without changing the initial memory.
    auto probe = std::make_unique<ControllerMemory>(memory);
    if (!StepItem(*probe, text.substr(0, colon), error)) return false;
    item.Item = text.substr(0, colon);
    item.PeriodMs = static_cast<std::uint32_t>(period);
    return true;
}

void ChangingItems::CatchUp(ControllerMemory& memory, std::chrono::milliseconds elapsed) {
    const auto elapsedMs = static_cast<std::uint64_t>(elapsed.count() < 0 ? 0 : elapsed.count());
    for (std::size_t i = 0; i < Items.size(); ++i) {
        const std::uint64_t due = elapsedMs / Items[i].PeriodMs;
        std::string ignored;
        // A word is back where it was after 65536 steps and a bit after 2, so a long pause between
        // commands costs no more than that.
        std::uint64_t steps = due - StepsDone[i];
        if (steps > kWordSteps) steps %= kWordSteps;
        for (std::uint64_t step = 0; step < steps; ++step) {
            StepItem(memory, Items[i].Item, ignored);
        }
        StepsDone[i] = due;
    }
}

} // namespace simulator
