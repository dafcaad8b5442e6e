// A short name for a serial device whose path the driver's PortName cannot hold (at most 11
// characters); part of the tools' driver-client library, Linux only (DeviceLinkPosix.cpp).
#ifndef DYX_CLIENT_DEVICE_LINK_H
#define DYX_CLIENT_DEVICE_LINK_H

#include <string>

namespace client {

// A symbolic link /tmp/dyNNNN (11 characters) to a device path of any length, made by this process and
// removed when the object goes. The link points to the path as given, so a link such as
// /dev/serial/by-id/... that the system moves to another device when an adapter is plugged in again is
// still followed when the port is opened again. /tmp is sticky: no other user can remove or replace the
// link; under systemd's PrivateTmp nobody else sees it at all.
class DeviceLink {
public:
    DeviceLink() = default;
    DeviceLink(const DeviceLink&) = delete;
    DeviceLink& operator=(const DeviceLink&) = delete;
    ~DeviceLink();

    // Makes a link to `device` (an absolute path, or a name under /dev as the driver takes it). False,
    // with the reason in `error`, when no link could be made.
    bool Make(const std::string& device, std::string& error);

    // The link's path; empty before a successful Make.
    const std::string& Path() const { return LinkPath; }

private:
    std::string LinkPath;
    std::string Target;
};

// The name to give the driver for `device`: `device` itself, or the name under /dev, when PortNameFor
// takes it; else the path of a new link kept in `link`. False with the reason in `error`.
bool DriverDeviceName(const std::string& device, DeviceLink& link, std::string& name, std::string& error);

} // namespace client

#endif
