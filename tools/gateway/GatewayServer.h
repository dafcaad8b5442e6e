// The Modbus TCP side of the gateway, on libmodbus: the listening socket, one thread per client
// connection up to a limit, and the translation of each request into reads and writes of a line.
#ifndef DYX_GATEWAY_GATEWAY_SERVER_H
#define DYX_GATEWAY_GATEWAY_SERVER_H

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "GatewayOptions.h"
#include "GatewayLog.h"
#include "LineWorker.h"
#include "StatusSnapshot.h"

namespace gateway {

struct ServerSettings {
    std::string Address = "127.0.0.1";
    std::uint16_t Port = 1502;
    bool ReadOnly = false;
    // Connections served at once. An idle connection is never closed while there is room; when a new
    // client needs a place, a connection its client closed, or else the one idle longest, gives way.
    std::uint32_t MaxClients = 100;
    std::uint32_t AnswerWithinMs = 400; // the lines' bound on a client's wait, for the trace's words
    bool Trace = false;                 // print the reason of every exception answered
    // Clients from other networks are closed at once and counted as refused; empty: every client.
    std::vector<ClientNetwork> Allow;
    // Writes outside these get exception 02; unset: every writable item of the map.
    std::optional<std::vector<AddressRange>> Writable;
};

class GatewayServer {
public:
    // `units` selects the line for each unit identifier; `anyUnit`, when not null, serves every unit
    // identifier. The lines must outlive the server.
    GatewayServer(ServerSettings settings, std::map<std::uint8_t, LineWorker*> units, LineWorker* anyUnit);
    GatewayServer(const GatewayServer&) = delete;
    GatewayServer& operator=(const GatewayServer&) = delete;
    // Closes every connection and waits for their threads.
    ~GatewayServer();

    // Opens the listening socket. False with the reason in `error`. Warns on standard error when
    // clients beyond this host can write (WriteExposureWarning).
    bool Listen(std::string& error);
    // The address and port actually bound, as ADDRESS:PORT.
    const std::string& BoundAddress() const { return Bound; }

    // Accepts clients until `onSignal`, called for each signal read from `signalFd` (a signalfd),
    // returns true; then stops listening.
    void Run(int signalFd, const std::function<bool(int)>& onSignal);

    // Stops reading requests on every connection. A request already read is still answered: a line
    // answers it as it stops, and the answer goes out on the connection, which stays open for it.
    void StopReading();

    // StopReading, then waits at most `answerLimit` for every connection to send the answer under way
    // and end; connections still sending after that are cut off. Then waits for their threads and
    // closes them.
    void CloseConnections(std::chrono::milliseconds answerLimit);

    std::uint64_t ConnectedClients();
    std::uint64_t RefusedClients() const { return Refused; }

    // The Modbus side as the status page shows it: the connections with their clients' addresses and
    // request counts, and the counts of connections, requests by function and exceptions by code.
    // Holds the connections' mutex only while it copies.
    ServerStatus Status();

private:
    struct Connection {
        int Fd = -1;
        std::thread Thread;
        std::atomic<bool> Done{false};
        bool Answering = false; // a request is being read, served or answered (ConnectionsMutex)
        std::chrono::steady_clock::time_point IdleSince = std::chrono::steady_clock::now(); // ConnectionsMutex
        bool GaveWay = false; // shut down for a new client; no longer counts against the limit
        std::string Address;  // the client's ADDRESS:PORT, set before the thread starts
        std::chrono::steady_clock::time_point Since = std::chrono::steady_clock::now();
        std::atomic<std::uint64_t> Requests{0}; // frames served (answered or refused with an exception)
    };

    void Accept();
    Connection* GivingWay();
    void SetAnswering(Connection& connection, bool answering);
    void ReapFinished();
    void Serve(Connection& connection);

    ServerSettings Settings;
    std::map<std::uint8_t, LineWorker*> Units;
    LineWorker* AnyUnit;
    int ListenFd = -1;
    void* ListenContext = nullptr; // the libmodbus context that owns the listening socket
    std::string Bound;
    // ConnectionsMutex guards the list of connections and each one's Done, Answering, IdleSince and
    // GaveWay as its thread and the accepting thread set them.
    std::mutex ConnectionsMutex;
    std::condition_variable ConnectionEnded; // a connection's thread set its Done flag
    std::list<std::unique_ptr<Connection>> Connections;
    std::atomic<std::uint64_t> Refused{0};
    // Refused connections, each kind logged once when it begins and then summarised (the accept
    // thread's alone).
    RepeatedFailure Outsiders{"dyx_gateway: refused connections from outside the allow networks"};
    RepeatedFailure Full{"dyx_gateway: refused connections at the client limit (--max-clients)"};
    // For the status page and the metrics: counted by the connections' threads as they go.
    std::atomic<std::uint64_t> Accepted{0};
    std::array<std::atomic<std::uint64_t>, 256> RequestsByFunction{};
    std::array<std::atomic<std::uint64_t>, 256> ExceptionsByCode{};
};

} // namespace gateway

#endif
