// What a line at the wrong speed does to bytes: the simulator's replies, sent at its own baud rate, as
// a host reading the line at another rate receives them. Also reads and sets the speed of the device.
#ifndef KV_SIMULATOR_LINE_SPEED_H
#define KV_SIMULATOR_LINE_SPEED_H

#include <cstdint>
#include <string>
#include <string_view>

namespace simulator {

// The bytes a receiver at `receiverBaud` makes of `bytes` sent back to back at `senderBaud`, one start
// bit, eight data bits (least significant first) and one stop bit each, the line idle (high) before
// and after. The receiver waits for a falling edge, samples each bit in its own middle, and takes a
// character whose stop bit reads low as a framing error, which a Linux serial port delivers as a NUL
// byte. Equal rates give the bytes back unchanged.
std::string ResampleAtRate(std::string_view bytes, std::uint32_t senderBaud, std::uint32_t receiverBaud);

// The output speed the host last set on the device, read through the pseudo-terminal's master
// descriptor (which reaches the device's settings); 0 when it cannot be read.
std::uint32_t DeviceBaud(int masterFd);

// Sets the device's speed (any rate) through the master descriptor; false when refused.
bool SetDeviceBaud(int masterFd, std::uint32_t baud);

} // namespace simulator

#endif
