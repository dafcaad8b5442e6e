// The Windows port line: the driver opens the port itself. After a refused open the host tries the
// port to learn the system's own reason; after each call the trace shows the last command and reply.
#include "PortLine.h"

#include <io.h>
#include <windows.h>

#include <cstdio>

#include "ByteEscaping.h"
#include "DriverChannel.h"
#include "LineSettings.h"

namespace host {
namespace {

// Asks Windows for the text of an error code and trims trailing line breaks, spaces and periods
// before appending the number, so a message ending in ".\r\n" for code 5 becomes "<text> (Windows
// error 5)".
std::string SystemMessage(DWORD error) {
    char text[512] = {};
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                        text, sizeof text, nullptr);
    // FormatMessageA returns the number of characters it wrote, or 0 on failure, so a code without
    // a message text yields only the parenthesised number.
    std::string message(text, length);
    // The empty check comes first, so a message made only of these characters ends as an empty
    // string instead of reading past its start.
    while (!message.empty() &&
           (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' || message.back() == '.')) {
        message.pop_back();
    }
    return message + " (Windows error " + std::to_string(error) + ")";
}

} // namespace

// The waiting line appears only once a call has lasted this long; the watcher checks every
// kWatcherTickMs, so the seconds it shows can trail the real wait by up to 200 ms.
constexpr DWORD kWaitingAfterMs = 1000;
constexpr DWORD kWatcherTickMs = 200;

class PortLine::Impl {
public:
    // Start is the zero of every trace stamp. The waiting line and the trace both write to
    // standard error, and the watcher thread is started only when the trace is off.
    Impl(bool trace, bool showWaiting) : Trace(trace), Start(GetTickCount()) {
        InitializeCriticalSection(&Guard);
        if (showWaiting && !trace) {
            Quit = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            Watcher = CreateThread(nullptr, 0, &Impl::Watch, this, 0, nullptr);
        }
    }

    // Quit is set and the watcher joined before its handles are closed and the critical section
    // deleted, because the watcher enters Guard on every tick.
    ~Impl() {
        if (Watcher != nullptr) {
            SetEvent(Quit);
            WaitForSingleObject(Watcher, INFINITE);
            CloseHandle(Watcher);
            CloseHandle(Quit);
        }
        DeleteCriticalSection(&Guard);
    }

    // The driver's call blocks this program's only other thread, so the waiting line comes from here.
    static DWORD WINAPI Watch(void* context) {
        Impl& line = *static_cast<Impl*>(context);
        // Each timeout is one tick; once Quit is set the wait returns WAIT_OBJECT_0 and the thread
        // ends, and a failed wait ends it too.
        while (WaitForSingleObject(line.Quit, kWatcherTickMs) == WAIT_TIMEOUT) {
            EnterCriticalSection(&line.Guard);
            // Unsigned DWORD subtraction keeps the elapsed time right even when GetTickCount wraps
            // between Begin and this tick.
            const DWORD waited = GetTickCount() - line.CallStart;
            // Prints once per whole second: between 1000 and 1999 ms waited/1000 is 1 and is shown
            // once, and at 2000 ms it becomes 2 and the line is rewritten in place by the leading
            // CR.
            if (line.InCall && waited >= kWaitingAfterMs && waited / 1000 != line.WaitingShown) {
                line.WaitingShown = waited / 1000;
                std::fprintf(stderr, "\rwaiting for the controller: %lu s (up to %d attempts of %lu ms)   ",
                             static_cast<unsigned long>(line.WaitingShown), client::kAttemptsPerExchange,
                             static_cast<unsigned long>(line.TimeoutMs));
                std::fflush(stderr);
            }
            LeaveCriticalSection(&line.Guard);
        }
        return 0;
    }

    // WaitingShown goes back to 0 so that End can tell whether this call printed a waiting line.
    void Begin(std::uint32_t timeoutMs) {
        EnterCriticalSection(&Guard);
        InCall = true;
        CallStart = GetTickCount();
        TimeoutMs = timeoutMs;
        WaitingShown = 0;
        LeaveCriticalSection(&Guard);
    }

    void End() {
        EnterCriticalSection(&Guard);
        InCall = false;
        if (WaitingShown != 0) {
            // Seventy spaces between two CRs blank the waiting line; this happens only when one
            // was shown, so a quick call leaves standard error untouched.
            std::fprintf(stderr, "\r%70s\r", "");
            std::fflush(stderr);
        }
        LeaveCriticalSection(&Guard);
    }

    // Only the name and settings are stored here; the port itself is opened by the driver. A name
    // that PortNameFor rejects is reported as PortNotOpened.
    bool Prepare(const std::string& port, const SerialParams& settings, Diagnosis& problem) {
        std::string error;
        if (!client::PortNameFor(port, Name, error)) {
            problem = {Cause::PortNotOpened, error};
            return false;
        }
        Settings = settings;
        return true;
    }

    Diagnosis DiagnoseRefusedOpen() {
        // "COM10" becomes "\\.\COM10", the device path form CreateFileA needs for higher COM
        // numbers; a name that already has the prefix is used as it is.
        const std::string path = Name.rfind("\\\\.\\", 0) == 0 ? Name : "\\\\.\\" + Name;
        // Share mode 0 asks for exclusive use, so a port held by another program fails with a
        // sharing violation or access denied, and both map to PortInUse.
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
        // The default when the host can open the port and it accepts the settings: the fault then
        // lies with the driver's own open. It also stands when GetCommState fails.
        Diagnosis found{Cause::PortNotOpened, "the port did not open: the driver refused " + Name};
        if (GetCommState(port, &dcb)) {
            dcb.BaudRate = Settings.Baud;
            // Each field is masked to its low byte before it is narrowed into the DCB's BYTE
            // members.
            dcb.ByteSize = static_cast<BYTE>(Settings.DataBits & 0xFFU);
            dcb.Parity = static_cast<BYTE>(Settings.ParityCode & 0xFFU);
            dcb.StopBits = static_cast<BYTE>(Settings.StopBitsCode & 0xFFU);
            if (!SetCommState(port, &dcb)) {
                found = {Cause::SettingsRefused, "the device refused the line settings: " + Name + " does not take " +
                                                     client::LineSummary(Settings) + ": " +
                                                     SystemMessage(GetLastError())};
            }
        }
        // The handle is closed before returning, so the driver's next attempt can open the port.
        CloseHandle(port);
        return found;
    }

    void EndCall(const ChannelState& state) {
        if (!Trace) return;
        const double seconds = (GetTickCount() - Start) / 1000.0;
        // Only the driver's kept state is available here, so only the last attempt's command (with
        // a CR appended) and reply are traced, both stamped with the same time.
        std::fprintf(stderr, "trace %.3f TX \"%s\" (last attempt of the call)\n", seconds,
                     toolscommon::EscapeBytes(client::CommandFromState(state) + "\r").c_str());
        std::fprintf(stderr, "trace %.3f RX \"%s\" (last reply kept by the driver)\n", seconds,
                     toolscommon::EscapeBytes(client::ReplyFromState(state)).c_str());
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
    CRITICAL_SECTION Guard;
    HANDLE Quit = nullptr;
    HANDLE Watcher = nullptr;
    bool InCall = false;
    DWORD CallStart = 0;
    DWORD WaitingShown = 0;
    std::uint32_t TimeoutMs = 0;
};

PortLine::PortLine(bool trace, bool showWaiting) : Line(std::make_unique<Impl>(trace, showWaiting)) {}

PortLine::~PortLine() = default;

bool PortLine::Prepare(const std::string& port, const SerialParams& settings, Diagnosis& problem) {
    return Line->Prepare(port, settings, problem);
}

// The driver opens the port itself here, so its code 1 is all a reopen needs; the name stays.
bool PortLine::Reopen(Diagnosis&) {
    return true;
}

// The settings are only stored; they take effect through DriverSettings and in a later
// DiagnoseRefusedOpen.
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

// The call's trace note is written before the waiting clock starts.
void PortLine::BeginCall(const std::string& what, std::uint32_t timeoutMs) {
    Line->Note("call: " + what);
    Line->Begin(timeoutMs);
}

// The waiting line is erased before the trace lines print. The host never sees the line here, so
// LineSeen is false, and ReceivedBytes and NothingSent are left as the caller set them.
void PortLine::EndCall(const ChannelState& state, CallEvidence& evidence) {
    Line->End();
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

// The driver keeps only its last command and reply, so the individual attempts are not visible.
bool PortLine::SeesEachAttempt() {
    return false;
}

HelpWords PlatformHelp() {
    return {"a COM port such as COM1, or \\\\.\\COM10 from COM10\n"
            "                             on; at most 11 characters\n",
            "DYXWNKV.dll beside this\n"
            "                             program; it needs the host runtime's TARNEL.DLL)\n"};
}

// _isatty returns nonzero only when the descriptor is a character device such as a console.
bool StandardOutputIsTerminal() {
    return _isatty(_fileno(stdout)) != 0;
}

bool StandardErrorIsTerminal() {
    return _isatty(_fileno(stderr)) != 0;
}

// The Windows shells do not turn '$$' into a process id.
std::string ParentProcessId() {
    return {};
}

} // namespace host
