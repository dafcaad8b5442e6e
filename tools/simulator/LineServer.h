// The simulator's serving loop: reads command lines from the pseudo-terminal, answers them from the
// controller memory, and applies line pacing, reply delay and the chosen faults.
#ifndef KV_SIMULATOR_LINE_SERVER_H
#define KV_SIMULATOR_LINE_SERVER_H

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "ChangingItems.h"
#include "ControllerMemory.h"
#include "FaultPlan.h"
#include "PseudoTerminal.h"
#include "Transcript.h"

namespace simulator {

struct ServeSettings {
    FaultPlan Faults;
    std::uint32_t ReplyDelayMs = 0;
    std::uint32_t Baud = 0; // 0: no pacing, and replies reach a host at any speed unchanged
    std::vector<ChangingItem> Changing;
};

enum class ServeEnd {
    Stopped, // a byte arrived on the stop descriptor
    HungUp,  // the hang-up fault closed the master
    Failed,  // the pseudo-terminal failed
};

// The vanish fault's work on the device: closes it, waits and opens a new one in the same terminal.
// Nothing when serving goes on with the new device, else how serving ends.
using Reappear = std::function<std::optional<ServeEnd>()>;

// Serves until a byte can be read from `stopFd` (the signal handler's pipe), the hang-up fault
// fires, or the master fails. Blocks in poll while idle; never spins. When the vanish fault fires
// (settings.Faults.VanishAfter), `reappear` replaces the device and serving goes on with the same
// memory and command count.
ServeEnd ServeLine(PseudoTerminal& terminal, ControllerMemory& memory, const ServeSettings& settings,
                   Transcript& transcript, int stopFd, const Reappear& reappear);

} // namespace simulator

#endif
