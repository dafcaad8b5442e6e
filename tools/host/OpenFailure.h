// Why dyx_host on Linux cannot open a device, in words a person can act on: no device, no permission
// (with the owner, group and mode, and the group to join), or in use (naming the process that holds it).
#ifndef DYX_HOST_OPEN_FAILURE_H
#define DYX_HOST_OPEN_FAILURE_H

#include <sys/stat.h>

#include <string>

#include "Diagnosis.h"

namespace host {

// The cause of open() failing on `path` with `error` (errno); `info` is the device's stat.
Diagnosis OpenFailure(const std::string& path, int error, const struct stat& info);

// The device at `path` is held exclusively: the process holding its lock, else the processes that
// have it open (a few at most), other than this one.
Diagnosis PortInUse(const std::string& path);

// True for a pseudo-terminal's slave, which carries parity none and 8 data bits only.
bool IsPseudoTerminal(const struct stat& info);

} // namespace host

#endif
