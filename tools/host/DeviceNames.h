// How dyx_host on Linux names the device behind a port name: the names the driver takes.
#ifndef DYX_HOST_DEVICE_NAMES_H
#define DYX_HOST_DEVICE_NAMES_H

#include <string>

namespace host {

// The device the driver would open for `name`: "COMn" (also "\\\\.\\COMn") is /dev/ttyS(n-1), an
// absolute path stays, any other name is under /dev/.
std::string DevicePath(std::string name);

} // namespace host

#endif
