// Opens the simulator's pseudo-terminal pair in raw mode.
#include "PseudoTerminal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace simulator {
namespace {

// Raw mode matters on the slave above all: with the default line discipline a CR sent to the host
// would arrive as LF (ICRNL) and the host's bytes would be echoed back as commands.
bool MakeRaw(int fd) {
    termios settings{};
    if (tcgetattr(fd, &settings) != 0) return false;
    cfmakeraw(&settings);
    // A read on the device returns as soon as one byte is there, with no inter-byte timer, so a
    // host blocking on the slave gets each reply byte the moment it is written.
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    return tcsetattr(fd, TCSANOW, &settings) == 0;
}

std::string SystemError(const char* what) {
    // Read errno right after the failing call, because any library call in between may overwrite
    // it.
    return std::string(what) + ": " + std::strerror(errno);
}

} // namespace

PseudoTerminal::~PseudoTerminal() {
    Close();
}

// On an early return the descriptors opened so far stay in Master and Slave until Close or the
// destructor closes them.
bool PseudoTerminal::Open(std::string& error) {
    Master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (Master < 0) {
        error = SystemError("posix_openpt");
        return false;
    }
    // The slave device cannot be opened until grantpt has set its ownership and unlockpt has
    // cleared its lock.
    if (grantpt(Master) != 0 || unlockpt(Master) != 0) {
        error = SystemError("grantpt/unlockpt");
        return false;
    }
    char name[128];
    if (ptsname_r(Master, name, sizeof name) != 0) {
        error = SystemError("ptsname_r");
        return false;
    }
    Device = name;
    // O_NOCTTY keeps the slave from becoming the simulator's controlling terminal. This descriptor
    // stays open so the master never sees a hang-up when a host closes the device.
    Slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (Slave < 0) {
        error = SystemError(name);
        return false;
    }
    if (!MakeRaw(Slave) || !MakeRaw(Master)) {
        error = SystemError("tcsetattr");
        return false;
    }
    // A non-blocking master lets DropHostDirection stop at EAGAIN when nothing is left, instead of
    // blocking.
    const int flags = fcntl(Master, F_GETFL);
    if (flags < 0 || fcntl(Master, F_SETFL, flags | O_NONBLOCK) != 0) {
        error = SystemError("fcntl");
        return false;
    }
    return true;
}

int PseudoTerminal::PendingForHost() const {
    int waiting = 0;
    // FIONREAD on the slave counts the bytes queued toward the host. A failed ioctl reports 0.
    return ioctl(Slave, FIONREAD, &waiting) == 0 ? waiting : 0;
}

bool PseudoTerminal::HoldHostOutput(bool hold) {
    // TCOOFF suspends output on the slave, so a host's writes back up until TCOON resumes it.
    return tcflow(Slave, hold ? TCOOFF : TCOON) == 0;
}

long PseudoTerminal::DropHostDirection() {
    char chunk[4096];
    long total = 0;
    for (;;) {
        // The loop ends on end of file or on any error other than EINTR, including EAGAIN once the
        // master is empty. Errors are not reported, only the count so far.
        const ssize_t count = read(Master, chunk, sizeof chunk);
        if (count > 0) {
            total += count;
        } else if (count < 0 && errno == EINTR) {
            continue;
        } else {
            return total;
        }
    }
}

void PseudoTerminal::CloseMaster() {
    // Setting -1 makes repeated calls harmless, so Close and the destructor may both run after
    // CloseMaster.
    if (Master >= 0) {
        close(Master);
        Master = -1;
    }
}

void PseudoTerminal::Close() {
    CloseMaster();
    if (Slave >= 0) {
        close(Slave);
        Slave = -1;
    }
    // DevicePath stays empty until the next successful Open.
    Device.clear();
}

} // namespace simulator
