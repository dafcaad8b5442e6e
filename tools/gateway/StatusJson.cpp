// Builds the status JSON with nlohmann::json from a snapshot; no lock is held here.
#include "StatusJson.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "GatewayLog.h"

namespace gateway {
namespace {

using Json = nlohmann::json;

// Formats a code as "0x" and at least two uppercase hex digits, so 3 gives "0x03" and 16 gives
// "0x10"; the codes passed here index 256-entry arrays, so "0xFF" is the longest and fits the
// eight bytes.
std::string Hex(std::size_t code) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(code));
    return text;
}

// The UTC time `ago` milliseconds before `time`, as the log stamps its lines.
std::string TimeText(std::chrono::system_clock::time_point time, std::uint64_t ago = 0) {
    // A line's "since" is the snapshot time minus how long its state has lasted: a StateForMs of
    // 5000 gives the time five seconds before the snapshot; the stamp's trailing blanks are then
    // trimmed.
    std::string text = LogTimeStamp(time - std::chrono::milliseconds(ago), false);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

const char* OutcomeWord(Outcome outcome) {
    switch (outcome) {
    case Outcome::Done: return "done";
    case Outcome::Refused: return "refused";
    case Outcome::NoAnswer: return "no answer";
    case Outcome::LineDown: return "line down";
    case Outcome::Busy: return "busy";
    }
    // Reached only for a value outside the enumerators, which the JSON shows as "?".
    return "?";
}

// Turns a counter's display name into a JSON key by replacing each space with '_', so "a b"
// becomes "a_b"; other characters stay as they are.
std::string CounterKey(const char* name) {
    std::string key = name;
    for (char& c : key) {
        if (c == ' ') c = '_';
    }
    return key;
}

Json ItemJson(const ItemStatus& item) {
    Json json;
    // The key packs the table into its high 16 bits and the address into its low 16: Key
    // 0x0003000A gives "holding" and address 10.
    json["table"] = TableWord(item.Key >> 16);
    json["address"] = item.Key & 0xFFFF;
    json["item"] = item.AddressText;
    // A null value and age tell a client that no read has given a value yet, which a 0 could not.
    json["value"] = item.HasValue ? Json(item.Value) : Json(nullptr);
    json["age_ms"] = item.HasValue ? Json(item.AgeMs) : Json(nullptr);
    // Null until the value has changed since the first read, so a steady value has no change age.
    json["changed_ms"] = item.Changed ? Json(item.SinceChangeMs) : Json(nullptr);
    json["polled"] = item.Polled;
    json["last_read"] = OutcomeWord(item.LastRead);
    json["trend"] = item.Trend;
    return json;
}

Json LineJson(const LineStatus& line, std::chrono::system_clock::time_point time) {
    Json json;
    json["name"] = line.Name;
    json["device"] = line.Device;
    json["units"] = line.Units;
    json["settings"] = line.Settings;
    json["state"] = LineStateWord(line.State);
    // Only PortDown and Silent keep a duration and a cause; for Answering and Idle, state_ms,
    // since and cause are null.
    const bool lasting = line.State == LineState::PortDown || line.State == LineState::Silent;
    json["state_ms"] = lasting ? Json(line.StateForMs) : Json(nullptr);
    json["since"] = lasting ? Json(TimeText(time, line.StateForMs)) : Json(nullptr);
    json["cause"] = lasting ? Json(line.Cause) : Json(nullptr);
    Json counters = Json::object();
    // One key per row of kCounterNames, each taking the counter held in that row's slot.
    for (const CounterName& row : kCounterNames) counters[CounterKey(row.Name)] = line.Counters[CounterSlot(row.Which)];
    json["counters"] = counters;
    const auto running = static_cast<double>(line.Counters[CounterSlot(Counter::RunningMs)]);
    // The share of running time the line spent busy: BusyMs 250 over RunningMs 1000 gives 0.25; a
    // RunningMs of 0 gives 0.0 rather than dividing by zero.
    json["busy_share"] = running > 0 ? static_cast<double>(line.Counters[CounterSlot(Counter::BusyMs)]) / running : 0.0;
    Json items = Json::array();
    for (const ItemStatus& item : line.Items) items.push_back(ItemJson(item));
    json["items"] = items;
    return json;
}

Json ServerJson(const ServerStatus& server) {
    Json json;
    json["listen"] = server.Listen;
    json["connected"] = server.Connected;
    json["connections"] = server.Accepted;
    json["refused"] = server.Refused;
    Json requests = Json::object();
    Json exceptions = Json::object();
    // Only codes with a nonzero count get a key: 10 requests of function 3 give "0x03": 10, and
    // untouched codes are left out; both arrays hold 256 entries, so one index serves both.
    for (std::size_t code = 0; code < server.RequestsByFunction.size(); ++code) {
        if (server.RequestsByFunction[code] != 0) requests[Hex(code)] = server.RequestsByFunction[code];
        if (server.ExceptionsByCode[code] != 0) exceptions[Hex(code)] = server.ExceptionsByCode[code];
    }
    json["requests"] = requests;
    json["exceptions"] = exceptions;
    Json clients = Json::array();
    for (const ClientStatus& client : server.Clients) {
        clients.push_back(
            {{"address", client.Address}, {"requests", client.Requests}, {"connected_ms", client.ConnectedMs}});
    }
    json["clients"] = clients;
    return json;
}

} // namespace

const char* LineStateWord(LineState state) {
    switch (state) {
    case LineState::PortDown: return "port down";
    case LineState::Silent: return "silent";
    case LineState::Answering: return "answering";
    case LineState::Idle: return "idle";
    }
    return "?";
}

const char* TableWord(std::uint32_t table) {
    switch (table) {
    case 1: return "coil";
    case 2: return "discrete";
    case 3: return "holding";
    case 4: return "input";
    default: return "?";
    }
}

std::string StatusJson(const GatewayStatus& status) {
    Json json;
    json["gateway"] = status.Version;
    json["time"] = TimeText(status.Time);
    json["uptime_ms"] = status.UptimeMs;
    json["modbus"] = ServerJson(status.Server);
    Json lines = Json::array();
    for (const LineStatus& line : status.Lines) lines.push_back(LineJson(line, status.Time));
    json["lines"] = lines;
    // Compact output (indent -1), with ensure_ascii false so UTF-8 text stays unescaped, and the
    // replace handler so invalid UTF-8 becomes U+FFFD instead of the dump throwing.
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace gateway
