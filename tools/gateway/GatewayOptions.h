// Command line of dyx_gateway: the serial lines, where to listen, the cache's timing and the limits.
// Line settings are parsed by the driver-client library, as dyx_host parses them, so both programs
// take them alike.
#ifndef DYX_GATEWAY_GATEWAY_OPTIONS_H
#define DYX_GATEWAY_GATEWAY_OPTIONS_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "LineSettings.h"
#include "ModbusMap.h"

namespace gateway {

// dyx_gateway's defaults, which the --help text states.
constexpr const char* kDefaultListenAddress = "127.0.0.1";
constexpr std::uint16_t kDefaultListenPort = 1502;
constexpr std::uint32_t kDefaultMaxClients = 100;
constexpr std::uint32_t kDefaultPollIdleMs = 10000;
constexpr std::uint32_t kDefaultMaxAgeMs = 2000;
constexpr std::uint32_t kDefaultClientIdleSeconds = 60;
// Every request is answered within this, with its data or an exception: under the response time-outs
// of common clients at their defaults (0.5 s and 1 s).
constexpr std::uint32_t kDefaultAnswerWithinMs = 400;

// Exit status of dyx_gateway when it cannot start (a port to listen on, signals); the usage and
// library statuses are the shared ones of ExitStatus.h.
constexpr int kExitCannotStart = 1;

// Items a line polls from its start, every IntervalMs, whether or not a client asked for them.
struct PollGroup {
    std::vector<AddressRange> Ranges;
    std::uint32_t IntervalMs = 0;
};

// A network clients may connect from, such as 192.168.10.0/24: Family is AF_INET or AF_INET6, Address
// the network's bytes in network order (4 or 16 of them), PrefixBits how many of its leading bits count.
struct ClientNetwork {
    std::string Text;
    int Family = 0;
    std::array<std::uint8_t, 16> Address{};
    std::uint8_t PrefixBits = 0;
};

// One serial line and the unit identifiers that select it.
struct LineOption {
    bool AnyUnit = false; // --port, or a [[line]] without units: every unit identifier reaches this line
    std::vector<std::uint8_t> Units;
    std::string Port;
    client::LineSettings Settings; // unset: the driver's defaults
    std::uint32_t IdleMs = 0;      // the line is left idle at least this long between transactions
    std::vector<PollGroup> Polls;
};

struct GatewayOptions {
    bool ShowHelp = false;
    bool ShowVersion = false;
    std::string ConfigPath;      // --config: the file read before the other options, which win over it
    std::string CheckConfigPath; // --check-config: only read and check this file
    std::vector<LineOption> Lines;
    std::string LibraryPath; // empty: client::DefaultLibraryPath()
    std::string ListenAddress = kDefaultListenAddress;
    std::uint16_t ListenPort = kDefaultListenPort; // 0: any free port, printed on the LISTENING line
    bool ReadOnly = false;
    bool Trace = false;
    std::uint32_t MaxClients = kDefaultMaxClients;
    std::uint32_t PollIdleMs = kDefaultPollIdleMs; // an item not requested for this long stops being polled
    std::uint32_t MaxAgeMs = kDefaultMaxAgeMs;     // no value older than this is served
    std::uint32_t ClientIdleSeconds = kDefaultClientIdleSeconds; // accepted, no effect (idle clients stay)
    std::uint32_t AnswerWithinMs = kDefaultAnswerWithinMs;       // the longest a client waits for its answer
    std::vector<ClientNetwork> Allow;                            // empty: clients from anywhere the listener is reached
    std::optional<std::vector<AddressRange>> Writable;           // unset: every writable item of the map
    // --http: where the status page, /status.json and /metrics are served; off when HttpAddress is empty.
    std::string HttpAddress;
    std::uint16_t HttpPort = 0; // 0: any free port, printed on the HTTP line
};

// Applies one option that takes a value (--listen, --http, --library, --max-clients, --poll-idle, --max-age,
// --client-idle) to `options`. Returns an empty text when accepted, else what is wrong, beginning with
// the option's name. The configuration file sets these through it too.
std::string ApplyOption(const std::string& option, const std::string& value, GatewayOptions& options);

// Parses the arguments after the program name. False with a message in `error` for a usage error;
// `options.ShowHelp` or `options.ShowVersion` set means print the usage or the version and stop.
bool ParseGatewayOptions(const std::vector<std::string>& arguments, GatewayOptions& options, std::string& error);

// The --help text.
std::string GatewayUsage();

// The --version text: "dyx_gateway VERSION" and a newline.
std::string GatewayVersion();

} // namespace gateway

#endif
