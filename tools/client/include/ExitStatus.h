// The exit statuses that the tools on the driver (dyx_host, dyx_gateway) share, part of the tools'
// driver-client library; each tool adds its own beyond these.
#ifndef DYX_CLIENT_EXIT_STATUS_H
#define DYX_CLIENT_EXIT_STATUS_H

namespace client {

// A usage error: an unknown option, a value out of its range, a missing argument.
constexpr int kExitUsage = 64;
// The driver library could not be loaded, or it did not describe itself with code 14.
constexpr int kExitLibraryUnavailable = 69;

} // namespace client

#endif
