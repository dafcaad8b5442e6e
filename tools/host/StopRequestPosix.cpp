// Stop requests on Linux: SIGINT and SIGTERM are caught; the first is kept (and wakes WaitFor through
// a pipe), the second ends the process at once.
#include "StopRequest.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace host {
namespace {

volatile std::sig_atomic_t gRequests = 0;
int gWakeRead = -1;
int gWakeWrite = -1;
struct sigaction gPreviousInterrupt {};
struct sigaction gPreviousTerminate {};

constexpr int kExitStopped = 130;
constexpr char kStoppingNote[] = "\ndyx_host: stopping after the current call (Ctrl-C again ends at once)\n";

void OnStopSignal(int) {
    gRequests = gRequests + 1;
    if (gRequests > 1) _exit(kExitStopped);
    const char byte = 0;
    ssize_t ignored = write(gWakeWrite, &byte, 1);
    ignored = write(STDERR_FILENO, kStoppingNote, sizeof kStoppingNote - 1);
    static_cast<void>(ignored);
}

} // namespace

StopRequest::StopRequest() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        gWakeRead = fds[0];
        gWakeWrite = fds[1];
    }
    gRequests = 0;
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &gPreviousInterrupt);
    sigaction(SIGTERM, &action, &gPreviousTerminate);
}

StopRequest::~StopRequest() {
    sigaction(SIGINT, &gPreviousInterrupt, nullptr);
    sigaction(SIGTERM, &gPreviousTerminate, nullptr);
    close(gWakeRead);
    close(gWakeWrite);
    gWakeRead = gWakeWrite = -1;
}

bool StopRequest::WaitFor(std::uint32_t waitMs) {
    pollfd wake{gWakeRead, POLLIN, 0};
    while (gRequests == 0) {
        const int ready = poll(&wake, 1, static_cast<int>(waitMs));
        if (ready == 0) return false;
        if (ready < 0 && errno != EINTR) return gRequests != 0;
    }
    return true;
}

bool StopRequest::Requested() {
    return gRequests != 0;
}

} // namespace host
