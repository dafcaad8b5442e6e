// The status source: the lines' and the server's snapshots with the version and the time.
#include "StatusSource.h"

#include <chrono>

namespace gateway {

std::string UnitsText(const LineOption& line) {
    if (line.AnyUnit) return "any";
    std::string units;
    // The unit numbers are joined with commas, so {1, 2} gives "1,2"; std::to_string takes the
    // uint8_t as a number, not a character; a line with no units that is not AnyUnit gives "".
    for (const std::uint8_t unit : line.Units) units += (units.empty() ? "" : ",") + std::to_string(unit);
    return units;
}

StatusHttp::Source MakeStatusSource(const std::vector<std::unique_ptr<LineWorker>>& lines,
                                    const std::vector<LineOption>& options, GatewayServer& server) {
    // The units and the version are worked out once and copied into the source; the lines and the
    // server are held by reference, so they must outlive it.
    std::vector<std::string> units;
    for (const LineOption& line : options) units.push_back(UnitsText(line));
    std::string version = GatewayVersion();
    while (!version.empty() && version.back() == '\n') version.pop_back();
    // The uptime is measured on the steady clock, so a change of the wall clock does not move it;
    // the snapshot's Time uses the system clock.
    const auto started = std::chrono::steady_clock::now();
    return [&lines, &server, units, version, started](bool withItems) {
        GatewayStatus status;
        status.Version = version;
        status.Time = std::chrono::system_clock::now();
        status.UptimeMs = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            status.Lines.push_back(lines[i]->Status(withItems));
            // Units are matched to lines by index; a line past the end of the options keeps the
            // Units its own Status gave.
            if (i < units.size()) status.Lines.back().Units = units[i];
        }
        status.Server = server.Status();
        return status;
    };
}

} // namespace gateway
