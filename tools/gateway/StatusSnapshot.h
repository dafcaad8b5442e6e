// What the gateway's status page, its JSON and its metrics show: copies of a line's and the Modbus
// server's state taken under their locks at one moment, then formatted with no lock held.
#ifndef DYX_GATEWAY_STATUS_SNAPSHOT_H
#define DYX_GATEWAY_STATUS_SNAPSHOT_H

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "LineCounters.h"
#include "LineOutcome.h"

namespace gateway {

// How a line stands, from the most serious down.
enum class LineState : std::uint8_t {
    PortDown,  // the port cannot be opened or hung up; the line reopens it
    Silent,    // the port is open but the controller does not answer; the line probes it
    Answering, // the controller answered the last transaction
    Idle,      // the port is open and no transaction has been made on it yet
};

// The word the JSON and the page use for a state: "port down", "silent", "answering", "idle".
const char* LineStateWord(LineState state);

// One cached item of a line.
struct ItemStatus {
    std::uint32_t Key = 0;            // MapKey: the Modbus table in the high half, the address in the low
    std::string AddressText;          // the driver's address, such as "DM$0100"
    bool HasValue = false;            // a read gave it a value
    std::uint16_t Value = 0;          // valid with HasValue
    std::uint64_t AgeMs = 0;          // how old the value is (from the start of the read that got it)
    bool Changed = false;             // the value changed since the first one read
    std::uint64_t SinceChangeMs = 0;  // with Changed: how long ago the value last changed
    bool Polled = false;              // kept fresh now (a poll group's, or asked for within --poll-idle)
    Outcome LastRead = Outcome::Done; // how the last read of it ended
    std::vector<std::uint16_t> Trend; // recent values, the oldest first (TrendRing)
};

// One line.
struct LineStatus {
    std::string Name;     // as the log names the line
    std::string Device;   // the device's path
    std::string Units;    // "1", "1,2", or "any"
    std::string Settings; // "9600 baud, 8 data bits, parity none, 1 stop bit, time-out 100 ms"
    std::array<std::uint64_t, kCounterCount> Counters{}; // as the counter registers read at that moment
    LineState State = LineState::Idle;
    std::uint64_t StateForMs = 0;  // PortDown and Silent: how long the line has been so
    std::string Cause;             // PortDown and Silent: what the log gave as the cause
    std::vector<ItemStatus> Items; // ordered by key; empty when the snapshot was taken without items
};

// One Modbus client connection.
struct ClientStatus {
    std::string Address; // ADDRESS:PORT of the client
    std::uint64_t Requests = 0;
    std::uint64_t ConnectedMs = 0;
};

// The Modbus side.
struct ServerStatus {
    std::string Listen; // ADDRESS:PORT the server listens on
    std::uint64_t Connected = 0;
    std::uint64_t Accepted = 0; // connections taken since the listener started
    std::uint64_t Refused = 0;
    std::array<std::uint64_t, 256> RequestsByFunction{}; // requests answered or refused, by function code
    std::array<std::uint64_t, 256> ExceptionsByCode{};   // exceptions answered, by exception code
    std::vector<ClientStatus> Clients;
};

struct GatewayStatus {
    std::string Version;                        // "dyx_gateway 7.1.0"
    std::chrono::system_clock::time_point Time; // when the snapshot was taken
    std::uint64_t UptimeMs = 0;                 // since the lines and the listener started
    std::vector<LineStatus> Lines;
    ServerStatus Server;
};

} // namespace gateway

#endif
