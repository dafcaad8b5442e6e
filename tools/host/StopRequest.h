// A stop asked for by the user (Ctrl-C, or SIGTERM on Linux) while dyx_host works on a port; each
// platform has its own implementation, chosen by the build.
#ifndef DYX_HOST_STOP_REQUEST_H
#define DYX_HOST_STOP_REQUEST_H

#include <cstdint>

namespace host {

// While it lives, the first stop request no longer ends the process: it is kept for WaitFor and
// Requested to see, and a line on standard error says that the work stops after the current call.
// A second request ends the process at once with status 130.
class StopRequest {
public:
    StopRequest();
    StopRequest(const StopRequest&) = delete;
    StopRequest& operator=(const StopRequest&) = delete;
    ~StopRequest();

    // Waits up to waitMs; true as soon as a stop has been asked for (also before the call).
    bool WaitFor(std::uint32_t waitMs);

    // True once a stop has been asked for; safe to call from any thread.
    static bool Requested();
};

} // namespace host

#endif
