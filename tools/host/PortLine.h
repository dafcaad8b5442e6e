// The port as dyx_host hands it to the driver, and what the host sees of the line. Each platform has
// its own implementation, chosen by the build:
// - Linux (PortLinePosix.cpp): the host opens the device itself, so that it can say why an open
//   fails, applies the line settings to it, and relays it to the driver through a pseudo-terminal
//   pair, seeing every byte of every attempt with its time. The driver opens the pseudo-terminal.
// - Windows (PortLineWindows.cpp): the driver opens the port itself; after a refused open the host
//   tries the port to learn the system's reason, and after each call it can show only the last
//   command and reply the ChannelState holds.
#ifndef DYX_HOST_PORT_LINE_H
#define DYX_HOST_PORT_LINE_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "Diagnosis.h"
#include "DyxDriver.h"
#include "LineSettings.h"

namespace host {

class PortLine {
public:
    // `trace`: print every line sent and received on standard error. `showWaiting`: print a
    // "waiting for the controller" line on standard error while a call takes longer than a second.
    PortLine(bool trace, bool showWaiting);
    PortLine(const PortLine&) = delete;
    PortLine& operator=(const PortLine&) = delete;
    ~PortLine();

    // Makes `port` ready for the driver with `settings`. False with the cause in `problem` when the
    // port cannot be used.
    bool Prepare(const std::string& port, const SerialParams& settings, Diagnosis& problem);

    // After the device hung up: lets the device and the relay go and prepares the same port with the
    // same settings again, as Prepare does (a new PortName for the driver's code 1 on Linux). False
    // with the cause in `problem` while the port is not back; may be called again.
    bool Reopen(Diagnosis& problem);

    // Gives the device other line settings (probe); false with the cause in `problem`.
    bool ChangeSettings(const SerialParams& settings, Diagnosis& problem);

    // The PortName and the line settings to give the driver's code 1.
    std::string DriverPortName() const;
    SerialParams DriverSettings() const;

    // After the driver refused to open the port: the cause, as far as the host can find it.
    Diagnosis DiagnoseRefusedOpen();

    // Brackets one DyxMain call that may use the line. `what` names it in the trace.
    void BeginCall(const std::string& what, std::uint32_t timeoutMs);
    // Ends it: fills the line part of `evidence` (LineSeen, ReceivedBytes, HungUp, Stopped) and, on
    // Windows, traces the last command and reply of `state`.
    void EndCall(const ChannelState& state, CallEvidence& evidence);

    // A note in the trace, such as the settings a probe tries.
    void TraceNote(const std::string& text);

    // False for a device that carries no parity and only 8 data bits (a pseudo-terminal on Linux).
    bool CarriesParity() const;

    // True where the trace shows each attempt (Linux), false where it shows the last one only.
    static bool SeesEachAttempt();

    class Impl;

private:
    std::unique_ptr<Impl> Line;
};

// True when standard output is a terminal (the watch table is drawn only there).
bool StandardOutputIsTerminal();
bool StandardErrorIsTerminal();

// The process id of the process that started this one (the shell, whose id an unquoted '$$' becomes),
// in decimal; empty where the platform does not say.
std::string ParentProcessId();

// The parts of dyx_host's --help that differ by platform: port names and the library's file name,
// each the rest of a help line and its continuation lines, ending in a line end.
struct HelpWords {
    const char* PortText;
    const char* LibraryText;
};
HelpWords PlatformHelp();

} // namespace host

#endif
