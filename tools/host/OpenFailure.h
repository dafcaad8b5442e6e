// Why dyx_host on Linux cannot open a device: the shared words of client/DeviceOpenFailure.h, each with the
// cause (and so the exit status) of dyx_host's own table.
#ifndef DYX_HOST_OPEN_FAILURE_H
#define DYX_HOST_OPEN_FAILURE_H

#include <sys/stat.h>

#include <string>

#include "Diagnosis.h"
#include "DeviceOpenFailure.h"

namespace host {

inline Diagnosis DiagnosisOf(const client::OpenFailureReport& report) {
    switch (report.Which) {
    case client::OpenCause::NoSuchDevice: return {Cause::NoSuchDevice, report.Message};
    case client::OpenCause::PermissionDenied: return {Cause::PermissionDenied, report.Message};
    case client::OpenCause::PortInUse: return {Cause::PortInUse, report.Message};
    case client::OpenCause::PortNotOpened: break;
    }
    return {Cause::PortNotOpened, report.Message};
}

// `path` could not be stat()ed, with `error` (errno).
inline Diagnosis MissingDevice(const std::string& path, int error) {
    return DiagnosisOf(client::MissingDevice(path, error));
}

// The cause of open() failing on `path` with `error` (errno); `info` is the device's stat.
inline Diagnosis OpenFailure(const std::string& path, int error, const struct stat& info) {
    return DiagnosisOf(client::OpenFailure(path, error, info));
}

// The device at `path` is held exclusively, with the process that holds it when one is found.
inline Diagnosis PortInUse(const std::string& path) {
    return DiagnosisOf(client::PortInUse(path));
}

using client::IsPseudoTerminal;

} // namespace host

#endif
