// Why a device does not open on Linux, in words a person can act on: no such device, no permission
// (with the owner, group and mode, and the group to join), or in use (naming the process that holds
// it). Shared by dyx_host, which opens the device itself, and dyx_gateway, whose driver opens it.
#ifndef DYX_CLIENT_DEVICE_OPEN_FAILURE_H
#define DYX_CLIENT_DEVICE_OPEN_FAILURE_H

#include <sys/stat.h>

#include <string>

#include "DyxDriver.h"

namespace client {

enum class OpenCause { NoSuchDevice, PermissionDenied, PortInUse, PortNotOpened };

struct OpenFailureReport {
    OpenCause Which = OpenCause::PortNotOpened;
    std::string Message; // one sentence without a final stop; empty when no cause was found
};

// `path` could not be stat()ed, with `error` (errno): the device is not there.
OpenFailureReport MissingDevice(const std::string& path, int error);

// The cause of open() failing on `path` with `error` (errno); `info` is the device's stat.
OpenFailureReport OpenFailure(const std::string& path, int error, const struct stat& info);

// The device at `path` is held exclusively: the process holding its lock, else the processes that
// have it open (a few at most), other than this one.
OpenFailureReport PortInUse(const std::string& path);

// True for a pseudo-terminal's slave, which carries parity none and 8 data bits only.
bool IsPseudoTerminal(const struct stat& info);

// For a program whose driver could not open `path` with the line settings `line`: looks at the device
// itself (stat, then an open that is closed at once, then its lock) and tells the first cause found,
// including a pseudo-terminal given settings it cannot carry. A serial device that opens, is not
// locked and can carry `line` gives an empty Message: the cause lies past what can be seen here.
OpenFailureReport DiagnoseOpen(const std::string& path, const SerialParams& line);

} // namespace client

#endif
