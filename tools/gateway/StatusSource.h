// Gathers the gateway's status for the HTTP side: each line's snapshot and the Modbus server's, taken
// one after another under each one's own lock, never two locks at once.
#ifndef DYX_GATEWAY_STATUS_SOURCE_H
#define DYX_GATEWAY_STATUS_SOURCE_H

#include <memory>
#include <vector>

#include "GatewayOptions.h"
#include "GatewayServer.h"
#include "LineWorker.h"
#include "StatusHttp.h"

namespace gateway {

// The units of a line as the status names them: "1", "1,2", or "any" for a line that every unit
// identifier reaches.
std::string UnitsText(const LineOption& line);

// A status source over `lines` (in the order of `options`' lines) and `server`, which must outlive
// it; the uptime counts from now.
StatusHttp::Source MakeStatusSource(const std::vector<std::unique_ptr<LineWorker>>& lines,
                                    const std::vector<LineOption>& options, GatewayServer& server);

} // namespace gateway

#endif
