// Command line of dyx_gateway: the serial lines, where to listen, the cache's timing and the limits.
// Line settings are parsed by dyx_host's own option parser, so both programs take them alike.
#ifndef DYX_GATEWAY_GATEWAY_OPTIONS_H
#define DYX_GATEWAY_GATEWAY_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "HostOptions.h"

namespace gateway {

// One serial line and the unit identifier that selects it.
struct LineOption {
    bool AnyUnit = false; // --port: every unit identifier reaches this line
    std::uint8_t Unit = 0;
    std::string Port;
    host::HostOptions Settings; // Baud, DataBits, ParityCode, StopBitsCode, TimeoutMs; unset: the defaults
};

struct GatewayOptions {
    bool ShowHelp = false;
    std::vector<LineOption> Lines;
    std::string LibraryPath; // empty: host::DefaultLibraryPath()
    std::string ListenAddress = "127.0.0.1";
    std::uint16_t ListenPort = 1502; // 0: any free port, printed on the LISTENING line
    bool ReadOnly = false;
    bool Trace = false;
    std::uint32_t MaxClients = 100;
    std::uint32_t PollIdleMs = 10000;     // an item not requested for this long stops being polled
    std::uint32_t MaxAgeMs = 2000;        // no value older than this is served
    std::uint32_t ClientIdleSeconds = 60; // a client that sends nothing for this long is disconnected
};

// Parses the arguments after the program name. False with a message in `error` for a usage error;
// `options.ShowHelp` set means print the usage and stop.
bool ParseGatewayOptions(const std::vector<std::string>& arguments, GatewayOptions& options, std::string& error);

// The --help text.
std::string GatewayUsage();

} // namespace gateway

#endif
