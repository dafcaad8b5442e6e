// Resampling of a reply at the wrong speed, and the device's speed through the master side.
#include "LineSpeed.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace simulator {
namespace {

// Start bit, eight data bits, stop bit.
constexpr std::uint64_t kFrameBits = 10;
constexpr std::uint64_t kDataBits = 8;

// The sender's line level during its bit `bit` (counted from the first start bit): 0 or 1.
int LevelAt(std::string_view bytes, std::uint64_t bit) {
    const std::uint64_t character = bit / kFrameBits;
    const std::uint64_t position = bit % kFrameBits;
    if (character >= bytes.size() || position == kFrameBits - 1) return 1;
    if (position == 0) return 0;
    return (static_cast<unsigned char>(bytes[character]) >> (position - 1)) & 1;
}

// The standard rates by their own speed codes: a device at a rate set as BOTHER reads back as BOTHER on
// some kernels, and hosts that map speed codes to rates (Wine among them) then refuse its settings.
struct StandardRate {
    std::uint32_t Baud;
    tcflag_t Code;
};

constexpr StandardRate kStandardRates[] = {
    {300, B300},     {600, B600},     {1200, B1200},   {2400, B2400},     {4800, B4800},     {9600, B9600},
    {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
};

tcflag_t SpeedCode(std::uint32_t baud) {
    for (const StandardRate& rate : kStandardRates) {
        if (rate.Baud == baud) return rate.Code;
    }
    return BOTHER;
}

} // namespace

std::string ResampleAtRate(std::string_view bytes, std::uint32_t senderBaud, std::uint32_t receiverBaud) {
    if (senderBaud == receiverBaud || senderBaud == 0 || receiverBaud == 0) return std::string(bytes);
    // Time counts in units of 1 / (senderBaud * receiverBaud) s, so both bit times are whole numbers.
    const std::uint64_t senderBit = receiverBaud;
    const std::uint64_t receiverBit = senderBaud;
    const std::uint64_t lastBit = bytes.size() * kFrameBits;
    const auto levelAtTime = [&](std::uint64_t time) { return LevelAt(bytes, time / senderBit); };
    std::string received;
    std::uint64_t searchFrom = 0;
    for (;;) {
        // The line changes only at the sender's bit boundaries: find the first fall at or after searchFrom.
        std::uint64_t bit = (searchFrom + senderBit - 1) / senderBit;
        while (bit < lastBit && !(LevelAt(bytes, bit) == 0 && (bit == 0 || LevelAt(bytes, bit - 1) == 1))) {
            ++bit;
        }
        if (bit >= lastBit) return received;
        const std::uint64_t start = bit * senderBit;
        unsigned value = 0;
        for (std::uint64_t dataBit = 0; dataBit < kDataBits; ++dataBit) {
            const std::uint64_t middle = start + (dataBit + 1) * receiverBit + receiverBit / 2;
            value |= static_cast<unsigned>(levelAtTime(middle)) << dataBit;
        }
        const std::uint64_t stopMiddle = start + (kDataBits + 1) * receiverBit + receiverBit / 2;
        received += levelAtTime(stopMiddle) == 1 ? static_cast<char>(value) : '\0';
        searchFrom = stopMiddle;
    }
}

std::uint32_t DeviceBaud(int masterFd) {
    termios2 settings{};
    if (ioctl(masterFd, TCGETS2, &settings) != 0) return 0;
    return settings.c_ospeed;
}

bool SetDeviceBaud(int masterFd, std::uint32_t baud) {
    termios2 settings{};
    if (ioctl(masterFd, TCGETS2, &settings) != 0) return false;
    settings.c_cflag = (settings.c_cflag & ~CBAUD) | SpeedCode(baud);
    settings.c_ispeed = baud;
    settings.c_ospeed = baud;
    return ioctl(masterFd, TCSETS2, &settings) == 0;
}

} // namespace simulator
