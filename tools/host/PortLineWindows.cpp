// The Windows port line: the driver opens the port itself. After a refused open the host tries the
// port to learn the system's own reason; after each call the trace shows the last command and reply.
#include "PortLine.h"

#include <io.h>
#include <windows.h>

#include <cstdio>

#include "ByteEscaping.h"
#include "HostOptions.h"

namespace host {
namespace {

std::string SystemMessage(DWORD error) {
    char text[512] = {};
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                        text, sizeof text, nullptr);
    std::string message(text, length);
    while (!message.empty() &&
           (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' || message.back() == '.')) {
        message.pop_back();
    }
    return message + " (Windows error " + std::to_string(error) + ")";
}

} // namespace

class PortLine::Impl {
public:
    explicit Impl(bool trace) : Trace(trace), Start(GetTickCount()) {}

    bool Prepare(const std::string& port, const SerialParams& settings, Diagnosis& problem) {
        std::string error;
        if (!PortNameFor(port, Name, error)) {
            problem = {Cause::PortNotOpened, error};
            return false;
        }
        Settings = settings;
        return true;
    }

    Diagnosis DiagnoseRefusedOpen() {
        const std::string path = Name.rfind("\\\\.\\", 0) == 0 ? Name : "\\\\.\\" + Name;
        HANDLE port = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (port == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
                return {Cause::NoSuchDevice, "no such device: " + Name + ": " + SystemMessage(error)};
            }
            if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
                return {Cause::PortInUse,
                        "the port is in use by another program: " + Name + ": " + SystemMessage(error)};
            }
            return {Cause::PortNotOpened, "the port did not open: " + Name + ": " + SystemMessage(error)};
        }
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        Diagnosis found{Cause::PortNotOpened, "the port did not open: the driver refused " + Name};
        if (GetCommState(port, &dcb)) {
            dcb.BaudRate = Settings.Baud;
            dcb.ByteSize = static_cast<BYTE>(Settings.DataBits & 0xFFU);
            dcb.Parity = static_cast<BYTE>(Settings.ParityCode & 0xFFU);
            dcb.StopBits = static_cast<BYTE>(Settings.StopBitsCode & 0xFFU);
            if (!SetCommState(port, &dcb)) {
                found = {Cause::SettingsRefused, "the device refused the line settings: " + Name + " does not take " +
                                                     LineSummary(Settings) + ": " + SystemMessage(GetLastError())};
            }
        }
        CloseHandle(port);
        return found;
    }

    void EndCall(const ChannelState& state) {
        if (!Trace) {
            return;
        }
        const double seconds = (GetTickCount() - Start) / 1000.0;
        std::fprintf(stderr, "trace %.3f TX \"%s\" (last attempt of the call)\n", seconds,
                     toolscommon::EscapeBytes(CommandFromState(state) + "\r").c_str());
        std::fprintf(stderr, "trace %.3f RX \"%s\" (last reply kept by the driver)\n", seconds,
                     toolscommon::EscapeBytes(ReplyFromState(state)).c_str());
        std::fflush(stderr);
    }

    void Note(const std::string& text) {
        if (Trace) {
            std::fprintf(stderr, "trace %.3f -- %s\n", (GetTickCount() - Start) / 1000.0, text.c_str());
            std::fflush(stderr);
        }
    }

    const bool Trace;
    const DWORD Start;
    std::string Name;
    SerialParams Settings{};
};

PortLine::PortLine(bool trace, bool) : Line(std::make_unique<Impl>(trace)) {}

PortLine::~PortLine() = default;

bool PortLine::Prepare(const std::string& port, const SerialParams& settings, Diagnosis& problem) {
    return Line->Prepare(port, settings, problem);
}

bool PortLine::ChangeSettings(const SerialParams& settings, Diagnosis&) {
    Line->Settings = settings;
    return true;
}

std::string PortLine::DriverPortName() const {
    return Line->Name;
}

SerialParams PortLine::DriverSettings() const {
    return Line->Settings;
}

Diagnosis PortLine::DiagnoseRefusedOpen() {
    return Line->DiagnoseRefusedOpen();
}

void PortLine::BeginCall(const std::string& what, std::uint32_t) {
    Line->Note("call: " + what);
}

void PortLine::EndCall(const ChannelState& state, CallEvidence& evidence) {
    Line->EndCall(state);
    evidence.LineSeen = false;
    evidence.Stopped = false;
    evidence.HungUp = false;
}

void PortLine::TraceNote(const std::string& text) {
    Line->Note(text);
}

bool PortLine::CarriesParity() const {
    return true;
}

bool PortLine::SeesEachAttempt() {
    return false;
}

bool StandardOutputIsTerminal() {
    return _isatty(_fileno(stdout)) != 0;
}

bool StandardErrorIsTerminal() {
    return _isatty(_fileno(stderr)) != 0;
}

} // namespace host
