// The device's line settings on Linux for dyx_host: raw mode at the requested speed and framing, read
// back to name what a device refused, and the device's own settings and exclusive claim given back
// when the host lets it go.
#ifndef DYX_HOST_LINE_TERMIOS_H
#define DYX_HOST_LINE_TERMIOS_H

#include <asm/termbits.h>

#include <string>

#include "DyxDriver.h"

namespace host {

// Raw mode at `settings` on the device `fd`, read back: an empty text when the device took
// everything, else what it refused (a pseudo-terminal, `pseudoTerminal`, carries parity none and 8
// data bits only, which the text then says).
std::string ApplySettings(int fd, const SerialParams& settings, bool pseudoTerminal);

// Raw mode, 8 data bits, no parity, at the speed `fd` has; false when the device refused it.
bool MakeRaw(int fd);

// A device's settings and exclusive claim as the host found them, given back by Restore (also when
// the object goes): the next program finds the device as it was, and not held exclusively.
class DeviceClaim {
public:
    DeviceClaim() = default;
    DeviceClaim(const DeviceClaim&) = delete;
    DeviceClaim& operator=(const DeviceClaim&) = delete;
    ~DeviceClaim() { Restore(); }

    // Keeps `fd`'s settings, then claims it exclusively (an flock and TIOCEXCL, as the driver does on a
    // port it opens). False when another program holds it or its settings cannot be read; what was
    // changed is given back by Restore all the same.
    bool Claim(int fd);

    // Gives back the settings and lifts the exclusive flag; the flock goes with the descriptor. Does
    // nothing a second time. Bytes the device has not sent by now are discarded, so that closing the
    // descriptor never waits for a line held by flow control.
    void Restore();

private:
    int Fd = -1;
    bool SettingsKept = false;
    bool Exclusive = false;
    termios2 Original{};
};

} // namespace host

#endif
