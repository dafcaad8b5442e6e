// Stop requests on Windows: a console control handler (Ctrl-C, Ctrl-Break, close) sets an event the
// first time and ends the process the second time.
#include "StopRequest.h"

#include <windows.h>

namespace host {
namespace {

HANDLE gStopEvent = nullptr;
volatile LONG gRequests = 0;
constexpr UINT kExitStopped = 130;

BOOL WINAPI OnConsoleControl(DWORD) {
    if (InterlockedIncrement(&gRequests) > 1) ExitProcess(kExitStopped);
    static const char kStoppingNote[] = "\r\ndyx_host: stopping after the current call (Ctrl-C again ends at once)\r\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), kStoppingNote, sizeof kStoppingNote - 1, &written, nullptr);
    SetEvent(gStopEvent);
    return TRUE;
}

} // namespace

StopRequest::StopRequest() {
    gRequests = 0;
    gStopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

StopRequest::~StopRequest() {
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    CloseHandle(gStopEvent);
    gStopEvent = nullptr;
}

bool StopRequest::WaitFor(std::uint32_t waitMs) {
    return WaitForSingleObject(gStopEvent, waitMs) == WAIT_OBJECT_0;
}

bool StopRequest::Requested() {
    return gRequests != 0;
}

} // namespace host
