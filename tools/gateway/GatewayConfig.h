// The configuration file of dyx_gateway (TOML, read with toml++): the same settings as the command line,
// plus several lines with their own settings, items to poll from the start, allowed client networks and
// writable ranges. It fills the same options record as the command line.
#ifndef DYX_GATEWAY_GATEWAY_CONFIG_H
#define DYX_GATEWAY_GATEWAY_CONFIG_H

#include <string>
#include <vector>

#include "GatewayOptions.h"

namespace gateway {

// Reads the configuration `text` into `options`, over what `options` holds (its defaults, for a fresh
// record). Every mistake found is appended to `errors` as "SOURCE:LINE: what is wrong", SOURCE being
// `sourceName`; returns true when there is none. After a false return `options` is partly filled and
// must not be used.
bool ReadGatewayConfig(const std::string& text, const std::string& sourceName, GatewayOptions& options,
                       std::vector<std::string>& errors);

// ReadGatewayConfig on the file at `path`; a file that cannot be read is one error, naming the reason.
bool LoadGatewayConfig(const std::string& path, GatewayOptions& options, std::vector<std::string>& errors);

// Reads "TABLE:FIRST[-LAST]" (TABLE one of coil, discrete, input, holding), every address in the map.
// False with what is wrong in `error`.
bool ParseAddressRange(const std::string& text, AddressRange& range, std::string& error);

// Reads "ADDRESS[/BITS]", an IPv4 or IPv6 network (no BITS: the one address). False with what is
// wrong in `error`.
bool ParseClientNetwork(const std::string& text, ClientNetwork& network, std::string& error);

// One line that says what a read configuration serves, for --check-config: its lines, units and where
// it listens.
std::string ConfigSummary(const GatewayOptions& options);

} // namespace gateway

#endif
