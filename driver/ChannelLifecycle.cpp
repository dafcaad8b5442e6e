// Channel lifecycle (codes 1, 11, 12, 13, 15): the channel's port, opened and closed through the
// serial layer.
#include <cstring>

#include "DriverHandlers.h"
#include "HostReport.h"
#include "SerialPort.h"

namespace driver {
namespace {

// Port-name size taken from PortSettings; the helpers below take names by array reference, so an
// OpenParams or ReconfigureParams name of any other size would not compile.
constexpr std::size_t kPortNameBytes = sizeof(PortSettings::PortName);

// Searches only the field's own bytes, so an unterminated name is found without reading past it;
// every strlen and strncmp below relies on this check having passed.
bool HasTerminator(const char (&portName)[kPortNameBytes]) {
    return std::memchr(portName, '\0', kPortNameBytes) != nullptr;
}

// Copies a name up to its NUL and clears the bytes behind it.
void CopyPortName(const char (&source)[kPortNameBytes], char (&destination)[kPortNameBytes]) {
    // Example: "COM1" gives length 4, so four bytes are copied and bytes 4 to 11 are zeroed; bytes
    // left behind an earlier NUL never reach the stored name or the strncmp in ReconfigureChannel.
    const std::size_t length = std::strlen(source);
    std::memcpy(destination, source, length);
    std::memset(destination + length, 0, kPortNameBytes - length);
}

// Stores a newly opened handle. A different port the channel still held is closed rather than lost:
// nothing could ever close it afterwards.
void AdoptHandle(ChannelState& state, serial::Handle handle) {
    // When the platform hands back the handle already held, closing it would leave PortHandle
    // holding a closed port, so only a different one is closed.
    if (state.PortHandle != nullptr && state.PortHandle != handle) serial::ClosePort(state.PortHandle);
    state.PortHandle = handle;
}

// On a refused close PortHandle is kept, so a later close can try again.
std::uint32_t ClosePortOf(ChannelState& state) {
    if (state.PortHandle == nullptr) return DYX_DONE;
    if (serial::ClosePort(state.PortHandle) != serial::kSerialOk) return DYX_COMMUNICATION_FAILED;
    state.PortHandle = nullptr;
    return DYX_DONE;
}

} // namespace

void* OpenPortFromSettings(const PortSettings& settings) {
    if (!HasTerminator(settings.PortName)) return nullptr;
    serial::Handle handle = nullptr;
    if (serial::OpenPort(settings.PortName, settings.SerialParams, settings.OpenFlags, &handle) != serial::kSerialOk) {
        return nullptr;
    }
    return handle;
}

std::uint32_t OpenChannel(const DriverRequest* request) {
    ChannelState& state = *request->State;
    const auto& params = *static_cast<const OpenParams*>(request->Params);
    // Checked before any field is written, so a bad name leaves the channel exactly as it was.
    if (!HasTerminator(params.PortName)) return DYX_COMMUNICATION_FAILED;
    state.PortEnabled = params.PortEnabled;
    // Clearing both makes the next read or write start with a fresh handshake and no count of
    // unanswered lines.
    state.LinkUp = 0;
    state.OwedLinkAnswers = 0;
    // A disabled channel opens nothing and keeps whatever PortHandle it held.
    if (params.PortEnabled == 0) return DYX_DONE;

    PortSettings settings;
    // Built in a local copy so the stored PortSettings change only after a successful open.
    CopyPortName(params.PortName, settings.PortName);
    settings.SerialParams = params.SerialParams;
    settings.OpenFlags = kDriverOpenFlags;
    serial::Handle handle = OpenPortFromSettings(settings);
    if (handle == nullptr) {
        ReportOpenFailure(params.PortName);
        return DYX_COMMUNICATION_FAILED;
    }
    AdoptHandle(state, handle);
    // Example: 0 becomes 100 (1 s); 300000000 is cut to 214748364, whose milliseconds, 2147483640,
    // still fit the signed cast below.
    std::uint32_t readTimeoutTenMs = params.ReadTimeout != 0 ? params.ReadTimeout : kDefaultReadTimeoutTenMs;
    if (readTimeoutTenMs > kLongestReadTimeoutTenMs) readTimeoutTenMs = kLongestReadTimeoutTenMs;
    serial::SetReadTimeout(handle, static_cast<std::int32_t>(readTimeoutTenMs));
    state.PortSettings = settings;
    state.ReadTimeout = readTimeoutTenMs;
    return DYX_DONE;
}

std::uint32_t CloseChannel(const DriverRequest* request) {
    return ClosePortOf(*request->State);
}

// Sets no read time-out and leaves ReadTimeout, LinkUp and OwedLinkAnswers as they were.
std::uint32_t ReopenChannel(const DriverRequest* request) {
    ChannelState& state = *request->State;
    serial::Handle handle = OpenPortFromSettings(state.PortSettings);
    if (handle == nullptr) return DYX_COMMUNICATION_FAILED;
    state.PortEnabled = 1;
    AdoptHandle(state, handle);
    return DYX_DONE;
}

std::uint32_t ReconfigureChannel(const DriverRequest* request) {
    ChannelState& state = *request->State;
    const auto& params = *static_cast<const ReconfigureParams*>(request->Params);
    if (!HasTerminator(params.PortName)) return DYX_COMMUNICATION_FAILED;
    // Stored before the open, so it is kept even when the open fails; it is not applied to the
    // port here.
    if (params.ReadTimeout != 0) state.ReadTimeout = params.ReadTimeout;
    // Both names hold a NUL within 12 bytes, so this compares the full texts; with the same name
    // the port stays open and a different handle from the open below is closed by AdoptHandle.
    if (std::strncmp(params.PortName, state.PortSettings.PortName, kPortNameBytes) != 0) {
        // A refused close does not stop the move to the new port.
        ClosePortOf(state);
    }
    // Name and line settings are stored even when the open fails, so a later code 13 retries them;
    // OpenFlags keep their earlier value.
    CopyPortName(params.PortName, state.PortSettings.PortName);
    state.PortSettings.SerialParams = params.SerialParams;
    serial::Handle handle = OpenPortFromSettings(state.PortSettings);
    if (handle == nullptr) return DYX_COMMUNICATION_FAILED;
    AdoptHandle(state, handle);
    return DYX_DONE;
}

} // namespace driver
