// Stop requests on Linux: SIGINT and SIGTERM are caught; the first is kept (and wakes WaitFor through
// a pipe), the second ends the process at once.
#include "StopRequest.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace host {
namespace {

// Written by the signal handler, read by the main thread and the relay's thread: a lock-free atomic is
// safe in both places, where a volatile sig_atomic_t is safe only for the thread the signal interrupts.
std::atomic<int> gRequests{0};
static_assert(std::atomic<int>::is_always_lock_free, "the stop count must be usable in a signal handler");
int gWakeRead = -1;
int gWakeWrite = -1;
struct sigaction gPreviousInterrupt {};
struct sigaction gPreviousTerminate {};

constexpr int kExitStopped = 130;
constexpr char kStoppingNote[] = "\ndyx_host: stopping after the current call (Ctrl-C again ends at once)\n";

void OnStopSignal(int) {
    // The interrupted code may be about to read errno: the writes below must not change it.
    const int savedErrno = errno;
    if (gRequests.fetch_add(1) > 0) _exit(kExitStopped);
    const char byte = 0;
    ssize_t ignored = write(gWakeWrite, &byte, 1);
    ignored = write(STDERR_FILENO, kStoppingNote, sizeof kStoppingNote - 1);
    static_cast<void>(ignored);
    errno = savedErrno;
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
