// The gateway's status as JSON (nlohmann::json), for the status page's script and for other tools:
// the schema is in tools/README.md and dyx_gateway(8).
#ifndef DYX_GATEWAY_STATUS_JSON_H
#define DYX_GATEWAY_STATUS_JSON_H

#include <string>

#include "StatusSnapshot.h"

namespace gateway {

// The name of a Modbus table as the status names it: "coil", "discrete", "input", "holding"; "?" for
// a number that is none of them.
const char* TableWord(std::uint32_t table);

// `status` as one JSON object, UTF-8. Texts are escaped by the JSON library; bytes that are not
// UTF-8 (a device path can hold any) become U+FFFD.
std::string StatusJson(const GatewayStatus& status);

} // namespace gateway

#endif
