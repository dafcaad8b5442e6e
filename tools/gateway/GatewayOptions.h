// Command line of dyx_gateway: the serial lines, where to listen, the cache's timing and the limits.
// Line settings are parsed by the driver-client library, as dyx_host parses them, so both programs
// take them alike.
#ifndef DYX_GATEWAY_GATEWAY_OPTIONS_H
#define DYX_GATEWAY_GATEWAY_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "LineSettings.h"

namespace gateway {

// dyx_gateway's defaults, which the --help text states.
constexpr const char* kDefaultListenAddress = "127.0.0.1";
constexpr std::uint16_t kDefaultListenPort = 1502;
constexpr std::uint32_t kDefaultMaxClients = 100;
constexpr std::uint32_t kDefaultPollIdleMs = 10000;
constexpr std::uint32_t kDefaultMaxAgeMs = 2000;
constexpr std::uint32_t kDefaultClientIdleSeconds = 60;

// Exit status of dyx_gateway when it cannot start (a port to listen on, signals); the usage and
// library statuses are the shared ones of ExitStatus.h.
constexpr int kExitCannotStart = 1;

// One serial line and the unit identifier that selects it.
struct LineOption {
    bool AnyUnit = false; // --port: every unit identifier reaches this line
    std::uint8_t Unit = 0;
    std::string Port;
    client::LineSettings Settings; // unset: the driver's defaults
};

struct GatewayOptions {
    bool ShowHelp = false;
    bool ShowVersion = false;
    std::vector<LineOption> Lines;
    std::string LibraryPath; // empty: client::DefaultLibraryPath()
    std::string ListenAddress = kDefaultListenAddress;
    std::uint16_t ListenPort = kDefaultListenPort; // 0: any free port, printed on the LISTENING line
    bool ReadOnly = false;
    bool Trace = false;
    std::uint32_t MaxClients = kDefaultMaxClients;
    std::uint32_t PollIdleMs = kDefaultPollIdleMs; // an item not requested for this long stops being polled
    std::uint32_t MaxAgeMs = kDefaultMaxAgeMs;     // no value older than this is served
    std::uint32_t ClientIdleSeconds = kDefaultClientIdleSeconds; // a client silent this long is disconnected
};

// Parses the arguments after the program name. False with a message in `error` for a usage error;
// `options.ShowHelp` or `options.ShowVersion` set means print the usage or the version and stop.
bool ParseGatewayOptions(const std::vector<std::string>& arguments, GatewayOptions& options, std::string& error);

// The --help text.
std::string GatewayUsage();

// The --version text: "dyx_gateway VERSION" and a newline.
std::string GatewayVersion();

} // namespace gateway

#endif
