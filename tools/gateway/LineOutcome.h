// How a client's request on a line of the gateway ended, as the line worker, its cache and the
// server's answers share it.
#ifndef DYX_GATEWAY_LINE_OUTCOME_H
#define DYX_GATEWAY_LINE_OUTCOME_H

#include <cstdint>

namespace gateway {

// Modbus exceptions: Refused 04, NoAnswer 0B, LineDown 0A, Busy 06. The values are also the "last
// failure" health register's (0: none yet).
enum class Outcome : std::uint8_t {
    Done = 0,
    Refused = 1,  // the driver answered 1: the controller refused or its reply had the wrong form
    NoAnswer = 2, // the driver answered 2 and the port could be opened again: the controller is silent
    LineDown = 3, // the port cannot be opened, the line hung up, or the gateway is stopping
    Busy = 4,     // the answer was not ready within --answer-within; the line goes on reading for the next ask
};

} // namespace gateway

#endif
