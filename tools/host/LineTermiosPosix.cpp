// The device's line settings on Linux for dyx_host, through termios2 so that any speed can be set.
#include "LineTermios.h"

#include <asm/ioctls.h>
#include <sys/file.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "LineSettings.h"

namespace host {
namespace {

// A data-bit count other than 5, 6 or 7, such as 0 or 9, falls back to 8 bits.
tcflag_t SizeFlag(unsigned dataBits) {
    switch (dataBits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
    }
}

// Codes 3 and 4 add CMSPAR, which makes the parity bit a fixed one (mark, with PARODD) or zero
// (space). Codes outside 1 to 4 give no parity.
tcflag_t ParityFlags(unsigned parityCode) {
    switch (parityCode) {
    case 1: return PARENB | PARODD;
    case 2: return PARENB;
    case 3: return PARENB | CMSPAR | PARODD;
    case 4: return PARENB | CMSPAR;
    default: return 0;
    }
}

// These are the framing bits that ApplySettings may set. They are cleared from the current flags
// first, so no bit of an earlier setting survives.
constexpr tcflag_t kLineFlags = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;

} // namespace

std::string ApplySettings(int fd, const SerialParams& settings, bool pseudoTerminal) {
    termios2 wanted{};
    if (ioctl(fd, TCGETS2, &wanted) != 0) {
        return std::string("the device's settings cannot be read: ") + std::strerror(errno);
    }
    const unsigned dataBits = settings.DataBits & 0xFFU;
    const unsigned parityCode = settings.ParityCode & 0xFFU;
    const unsigned stopCode = settings.StopBitsCode & 0xFFU;
    // Clearing CBAUD lets BOTHER take the speeds from c_ispeed and c_ospeed as plain numbers.
    // Clearing CRTSCTS turns hardware flow control off.
    tcflag_t cflag = wanted.c_cflag & ~(CBAUD | kLineFlags | CRTSCTS);
    cflag |= BOTHER | CREAD | CLOCAL | SizeFlag(dataBits) | ParityFlags(parityCode) | (stopCode != 0 ? CSTOPB : 0);
    wanted.c_cflag = cflag;
    wanted.c_iflag = 0;
    wanted.c_oflag = 0;
    wanted.c_lflag = 0;
    // With VMIN 1 and VTIME 0, a read returns as soon as one byte has arrived, with no timer
    // between bytes.
    wanted.c_cc[VMIN] = 1;
    wanted.c_cc[VTIME] = 0;
    wanted.c_ispeed = settings.Baud;
    wanted.c_ospeed = settings.Baud;
    if (ioctl(fd, TCSETS2, &wanted) != 0) {
        return std::string("the device refused the settings: ") + std::strerror(errno);
    }
    // The set can succeed while the device keeps some bits of its own. Each field is compared with
    // what was asked, and each mismatch names one refusal, e.g. "parity even, 7 data bits".
    termios2 applied{};
    if (ioctl(fd, TCGETS2, &applied) != 0) {
        return std::string("the device's settings cannot be read back: ") + std::strerror(errno);
    }
    const char* carries = pseudoTerminal ? " (pseudo-terminals carry parity none and 8 data bits only)" : "";
    std::string refused;
    if ((applied.c_cflag & (PARENB | PARODD | CMSPAR)) != (cflag & (PARENB | PARODD | CMSPAR))) {
        refused +=
            "parity " + std::string(client::NameForCode(client::kParityNames, static_cast<std::uint16_t>(parityCode)));
    }
    if ((applied.c_cflag & CSIZE) != (cflag & CSIZE)) {
        refused += (refused.empty() ? "" : ", ") + std::to_string(dataBits) + " data bits";
    }
    if ((applied.c_cflag & CSTOPB) != (cflag & CSTOPB)) {
        refused += (refused.empty() ? "" : ", ") +
                   std::string(client::NameForCode(client::kStopBitsNames, static_cast<std::uint16_t>(stopCode))) +
                   " stop bits";
    }
    if (applied.c_ospeed != settings.Baud) {
        refused += (refused.empty() ? "" : ", ") + std::to_string(settings.Baud) + " baud";
    }
    // An empty text means everything was taken. The pseudo-terminal note is added only to a
    // non-empty list.
    return refused.empty() ? refused : refused + carries;
}

// Keeps the device's speed and clears only the size, parity enable and stop bits.
bool MakeRaw(int fd) {
    termios2 settings{};
    if (ioctl(fd, TCGETS2, &settings) != 0) return false;
    settings.c_cflag = (settings.c_cflag & ~(CSIZE | PARENB | CSTOPB)) | CS8 | CREAD | CLOCAL;
    settings.c_iflag = 0;
    settings.c_oflag = 0;
    settings.c_lflag = 0;
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    return ioctl(fd, TCSETS2, &settings) == 0;
}

bool DeviceClaim::Claim(int fd) {
    Fd = fd;
    // Fd is stored before any check, so Restore still reaches the descriptor when the claim fails
    // part way.
    SettingsKept = ioctl(fd, TCGETS2, &Original) == 0;
    if (!SettingsKept || flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
    // Only a flag this claim set is lifted again: one that was there belongs to another program.
    int wasExclusive = 0;
    // A flag that cannot be read counts as not set, so Restore lifts it later.
    if (ioctl(fd, TIOCGEXCL, &wasExclusive) != 0) wasExclusive = 0;
    if (ioctl(fd, TIOCEXCL) != 0) return false;
    Exclusive = wasExclusive == 0;
    return true;
}

void DeviceClaim::Restore() {
    if (Fd < 0) return;
    int waiting = 0;
    if (ioctl(Fd, TIOCOUTQ, &waiting) == 0 && waiting > 0) ioctl(Fd, TCFLSH, TCOFLUSH);
    if (SettingsKept) ioctl(Fd, TCSETS2, &Original);
    if (Exclusive) ioctl(Fd, TIOCNXCL);
    Fd = -1;
}

} // namespace host
