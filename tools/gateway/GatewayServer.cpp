// Modbus TCP requests in, line reads and writes out: framing and replies are libmodbus's, the
// gateway decodes only the fields it routes on (unit, function, address, quantity, values).
#include "GatewayServer.h"

#include <arpa/inet.h>
#include <modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <chrono>
#include <cstring>
#include <vector>

#include "ClientAccess.h"
#include "GatewayLog.h"
#include "RequestDecoding.h"

namespace gateway {
namespace {

// Room in the listen queue beyond the clients served, so that a burst is accepted and then refused
// cleanly rather than left waiting in the kernel.
constexpr int kListenQueueMargin = 16;
constexpr int kReapIntervalMs = 1000;
// A client that does not take an answer within this loses its connection (a sent answer waits in the
// socket's buffer, so only a client that stopped reading ever makes a send wait).
constexpr int kAnswerSendTimeoutMs = 2000;
// A refused connection is logged when refusals begin; the ones after it are counted and summarised
// once a minute, and when none came for this long, so that a scan or a flood of connections cannot
// fill the log. All of them are counted in the CLIENTS line too.
constexpr auto kRefusalsQuiet = std::chrono::seconds(10);

std::uint16_t Word(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

int ExceptionFor(Outcome outcome) {
    switch (outcome) {
    case Outcome::Refused: return MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
    case Outcome::NoAnswer: return MODBUS_EXCEPTION_GATEWAY_TARGET;
    case Outcome::Busy: return MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY;
    default: return MODBUS_EXCEPTION_GATEWAY_PATH;
    }
}

std::string ReasonFor(Outcome outcome, const ServerSettings& settings) {
    const std::string within = "within --answer-within (" + std::to_string(settings.AnswerWithinMs) + " ms)";
    switch (outcome) {
    case Outcome::Done: return "done";
    case Outcome::Refused: return "the controller refused an item or answered in the wrong form (driver result 1)";
    case Outcome::NoAnswer: return "the controller does not answer " + within + ", or is known to be silent";
    case Outcome::LineDown: return "the line is down, or the gateway is stopping";
    case Outcome::Busy:
        return "not done " + within +
               ": reads go on in the background for the next request; a write not started "
               "was withdrawn, one under way is finished";
    }
    return "?";
}

// A mapping for modbus_reply to build an answer from (reads) or to check and echo (writes), made once per
// connection with room for the largest request of each table and placed over each request's addresses.
class ReplyMapping {
public:
    ReplyMapping()
        : Mapping(modbus_mapping_new(MODBUS_MAX_READ_BITS, MODBUS_MAX_READ_BITS, MODBUS_MAX_READ_REGISTERS,
                                     MODBUS_MAX_READ_REGISTERS)) {}
    ReplyMapping(const ReplyMapping&) = delete;
    ReplyMapping& operator=(const ReplyMapping&) = delete;
    ~ReplyMapping() { modbus_mapping_free(Mapping); }

    // Holds exactly the addresses of `request` (with `values` for a read) and no others; null when the
    // mapping could not be made or the request is larger than any the decoding lets through.
    modbus_mapping_t* For(const DecodedRequest& request, const std::vector<std::uint16_t>& values) {
        const int room = request.Table == ModbusTable::Coils || request.Table == ModbusTable::DiscreteInputs
                             ? MODBUS_MAX_READ_BITS
                             : MODBUS_MAX_READ_REGISTERS;
        if (Mapping == nullptr || request.Quantity > room) return nullptr;
        const auto place = [&](ModbusTable table, int& start, int& span) {
            start = request.Table == table ? request.Address : 0;
            span = request.Table == table ? request.Quantity : 0;
        };
        place(ModbusTable::Coils, Mapping->start_bits, Mapping->nb_bits);
        place(ModbusTable::DiscreteInputs, Mapping->start_input_bits, Mapping->nb_input_bits);
        place(ModbusTable::HoldingRegisters, Mapping->start_registers, Mapping->nb_registers);
        place(ModbusTable::InputRegisters, Mapping->start_input_registers, Mapping->nb_input_registers);
        if (request.Write) return Mapping;
        if (values.size() != request.Quantity) return nullptr;
        const auto bits = [&](std::uint8_t* tab) {
            for (std::size_t i = 0; i < values.size(); ++i) tab[i] = values[i] != 0 ? 1 : 0;
        };
        switch (request.Table) {
        case ModbusTable::Coils: bits(Mapping->tab_bits); break;
        case ModbusTable::DiscreteInputs: bits(Mapping->tab_input_bits); break;
        case ModbusTable::HoldingRegisters: std::copy(values.begin(), values.end(), Mapping->tab_registers); break;
        case ModbusTable::InputRegisters: std::copy(values.begin(), values.end(), Mapping->tab_input_registers); break;
        }
        return Mapping;
    }

private:
    modbus_mapping_t* Mapping;
};

// What a connection keeps from one request to the next, so that a poll allocates nothing.
struct AnswerScratch {
    DecodedRequest Decoded;
    std::vector<std::uint16_t> Values;
    ReplyMapping Reply;
};

// Answers one request; false when the answer could not be sent. answerReady runs once the answer is
// made, right before it is sent.
bool Answer(modbus_t* context, const std::uint8_t* request, int length, LineWorker* line,
            const ServerSettings& settings, const std::function<void()>& answerReady,
            std::array<std::atomic<std::uint64_t>, 256>& exceptionsByCode, AnswerScratch& scratch) {
    const int header = modbus_get_header_length(context);
    const auto exception = [&](int code, const std::string& reason) {
        if (settings.Trace) {
            char codes[32];
            std::snprintf(codes, sizeof codes, "exception %02X unit %u: ", static_cast<unsigned>(code),
                          static_cast<unsigned>(request[header - 1]));
            LogLine("TRACE " + SecondsSinceStart() + " " + codes + reason);
        }
        ++exceptionsByCode[static_cast<std::uint8_t>(code)];
        answerReady();
        return modbus_reply_exception(context, request, code) != -1;
    };
    DecodedRequest& decoded = scratch.Decoded;
    std::string reason;
    const RequestRoute route{settings.ReadOnly, line != nullptr, settings.Writable ? &*settings.Writable : nullptr};
    const int refusal = DecodeRequest(request + header, length - header, route, decoded, reason);
    if (refusal != 0) return exception(refusal, reason);

    std::vector<std::uint16_t>& values = scratch.Values;
    Outcome outcome = Outcome::Done;
    if (decoded.Write) {
        std::vector<ItemWrite> writes(decoded.Items.size());
        for (std::size_t i = 0; i < writes.size(); ++i) writes[i] = ItemWrite{decoded.Items[i], decoded.Values[i]};
        outcome = line->Write(writes);
    } else {
        outcome = line->Read(decoded.Items, values);
    }
    if (outcome != Outcome::Done) {
        char function[24];
        std::snprintf(function, sizeof function, "function 0x%02X: ", static_cast<unsigned>(decoded.Function));
        return exception(ExceptionFor(outcome), function + ReasonFor(outcome, settings));
    }
    modbus_mapping_t* mapping = scratch.Reply.For(decoded, values);
    if (mapping == nullptr) return false;
    answerReady();
    return modbus_reply(context, request, length, mapping) != -1;
}

// libmodbus reads as many bytes as it knows the function to take; for a function it does not know,
// the rest of the frame, as its header counts it, is read here and dropped, so that the next
// request starts where it should. False when the frame cannot be a Modbus TCP frame or stops short.
bool DrainRestOfFrame(int fd, const std::uint8_t* request, int length) {
    constexpr int kCountedFrom = 6; // the header's length field counts the bytes after it
    constexpr int kRestWaitMs = 500;
    const int framed = kCountedFrom + Word(request + 4);
    if (framed > MODBUS_TCP_MAX_ADU_LENGTH) return false;
    std::uint8_t rest[MODBUS_TCP_MAX_ADU_LENGTH];
    for (int missing = framed - length; missing > 0;) {
        pollfd readable{fd, POLLIN, 0};
        if (poll(&readable, 1, kRestWaitMs) <= 0) return false;
        const ssize_t got = recv(fd, rest, static_cast<std::size_t>(missing), 0);
        if (got <= 0) return false;
        missing -= static_cast<int>(got);
    }
    return true;
}

std::string AddressText(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = "?";
    std::uint16_t port = 0;
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
        port = ntohs(in.sin_port);
        return std::string(text) + ":" + std::to_string(port);
    }
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    port = ntohs(in6.sin6_port);
    return "[" + std::string(text) + "]:" + std::to_string(port);
}

} // namespace

GatewayServer::GatewayServer(ServerSettings settings, std::map<std::uint8_t, LineWorker*> units, LineWorker* anyUnit)
    : Settings(std::move(settings)), Units(std::move(units)), AnyUnit(anyUnit) {}

GatewayServer::~GatewayServer() {
    CloseConnections(std::chrono::milliseconds::zero());
    if (ListenContext != nullptr) {
        if (ListenFd >= 0) close(ListenFd);
        modbus_free(static_cast<modbus_t*>(ListenContext));
    }
}

bool GatewayServer::Listen(std::string& error) {
    const std::string service = std::to_string(Settings.Port);
    modbus_t* context = modbus_new_tcp_pi(Settings.Address.c_str(), service.c_str());
    if (context == nullptr) {
        error = std::string("cannot make a Modbus TCP server: ") + modbus_strerror(errno);
        return false;
    }
    ListenContext = context;
    ListenFd = modbus_tcp_pi_listen(context, static_cast<int>(Settings.MaxClients) + kListenQueueMargin);
    if (ListenFd < 0) {
        error = "cannot listen on " + Settings.Address + ":" + service + ": " + modbus_strerror(errno);
        return false;
    }
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    getsockname(ListenFd, reinterpret_cast<sockaddr*>(&bound), &size);
    Bound = AddressText(bound);
    const std::string warning = WriteExposureWarning(
        WriteExposure{IsLoopback(bound), Settings.ReadOnly, Settings.Writable.has_value(), !Settings.Allow.empty()},
        Bound);
    if (!warning.empty()) LogLine(warning);
    return true;
}

void GatewayServer::Run(int signalFd, const std::function<bool(int)>& onSignal) {
    pollfd watched[2] = {{ListenFd, POLLIN, 0}, {signalFd, POLLIN, 0}};
    for (;;) {
        if (poll(watched, 2, kReapIntervalMs) < 0 && errno != EINTR) break;
        if ((watched[1].revents & POLLIN) != 0) {
            signalfd_siginfo info{};
            if (read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info) &&
                onSignal(static_cast<int>(info.ssi_signo))) {
                break;
            }
        }
        if ((watched[0].revents & POLLIN) != 0) Accept();
        ReapFinished();
        const auto now = std::chrono::steady_clock::now();
        for (RepeatedFailure* refusals : {&Outsiders, &Full}) LogSummary(refusals->EndedIfQuiet(now, kRefusalsQuiet));
    }
    // The refusals not told yet are told as the gateway stops.
    for (RepeatedFailure* refusals : {&Outsiders, &Full}) {
        LogSummary(refusals->Ended(std::chrono::steady_clock::now()));
    }
    close(ListenFd);
    ListenFd = -1;
}

void GatewayServer::Accept() {
    sockaddr_storage client{};
    socklen_t clientSize = sizeof client;
    const int fd = accept4(ListenFd, reinterpret_cast<sockaddr*>(&client), &clientSize, SOCK_CLOEXEC);
    if (fd < 0) return;
    if (!ClientAllowed(Settings.Allow, client)) {
        // Closed before a byte is read: the client sees its connection end, and takes no place.
        close(fd);
        ++Refused;
        std::string summary;
        if (Outsiders.Failed(std::chrono::steady_clock::now(), summary)) {
            LogLine("dyx_gateway: refused a connection from " + AddressText(client) +
                    ": not in the allow networks of the configuration file");
        }
        LogSummary(summary);
        return;
    }
    ReapFinished();
    const std::lock_guard<std::mutex> lock(ConnectionsMutex);
    const auto counted = std::count_if(Connections.begin(), Connections.end(),
                                       [](const std::unique_ptr<Connection>& c) { return !c->Done && !c->GaveWay; });
    Connection* givingWay = static_cast<std::uint32_t>(counted) >= Settings.MaxClients ? GivingWay() : nullptr;
    if (givingWay != nullptr) {
        // Its thread sees the end of the stream at once and ends; the place is the new client's now.
        givingWay->GaveWay = true;
        shutdown(givingWay->Fd, SHUT_RDWR);
    } else if (static_cast<std::uint32_t>(counted) >= Settings.MaxClients) {
        // Refused cleanly: the client sees its connection closed before any request, and nobody
        // already connected notices.
        close(fd);
        ++Refused;
        std::string summary;
        if (Full.Failed(std::chrono::steady_clock::now(), summary)) {
            LogLine("dyx_gateway: refused a connection from " + AddressText(client) + ": " +
                    std::to_string(Settings.MaxClients) +
                    " clients are connected, the limit (--max-clients), and each is in the middle of a request");
        }
        LogSummary(summary);
        return;
    }
    Connections.push_back(std::make_unique<Connection>());
    Connection& connection = *Connections.back();
    connection.Fd = fd;
    connection.Address = AddressText(client);
    ++Accepted;
    connection.Thread = std::thread([this, &connection] {
        Serve(connection);
        {
            const std::lock_guard<std::mutex> ended(ConnectionsMutex);
            connection.Done = true;
        }
        ConnectionEnded.notify_all();
    });
}

GatewayServer::Connection* GatewayServer::GivingWay() {
    // First a connection whose client is gone (closed or reset, its thread not there yet), then the
    // one idle longest; one in the middle of a request keeps its place.
    Connection* idlest = nullptr;
    for (auto& connection : Connections) {
        if (connection->Done || connection->GaveWay) continue;
        pollfd gone{connection->Fd, POLLRDHUP, 0};
        if (poll(&gone, 1, 0) > 0 && (gone.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return connection.get();
        if (!connection->Answering && (idlest == nullptr || connection->IdleSince < idlest->IdleSince)) {
            idlest = connection.get();
        }
    }
    return idlest;
}

void GatewayServer::SetAnswering(Connection& connection, bool answering) {
    const std::lock_guard<std::mutex> lock(ConnectionsMutex);
    connection.Answering = answering;
    if (!answering) connection.IdleSince = std::chrono::steady_clock::now();
}

void GatewayServer::ReapFinished() {
    std::list<std::unique_ptr<Connection>> finished;
    {
        const std::lock_guard<std::mutex> lock(ConnectionsMutex);
        for (auto it = Connections.begin(); it != Connections.end();) {
            if ((*it)->Done) {
                finished.push_back(std::move(*it));
                it = Connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& connection : finished) {
        connection->Thread.join();
        close(connection->Fd);
    }
}

void GatewayServer::StopReading() {
    const std::lock_guard<std::mutex> lock(ConnectionsMutex);
    // A thread waiting for a request sees the end of the stream; one with a request under way still
    // sends its answer, since only the reading side is shut.
    for (auto& connection : Connections) shutdown(connection->Fd, SHUT_RD);
}

void GatewayServer::CloseConnections(std::chrono::milliseconds answerLimit) {
    StopReading();
    std::list<std::unique_ptr<Connection>> closing;
    {
        std::unique_lock<std::mutex> lock(ConnectionsMutex);
        const auto allDone = [&] {
            return std::all_of(Connections.begin(), Connections.end(),
                               [](const std::unique_ptr<Connection>& connection) { return connection->Done.load(); });
        };
        if (!ConnectionEnded.wait_for(lock, answerLimit, allDone)) {
            // A client that does not take its answer in time is cut off: a blocked send ends at once.
            for (auto& connection : Connections) {
                if (!connection->Done) shutdown(connection->Fd, SHUT_RDWR);
            }
        }
        closing.swap(Connections);
    }
    for (auto& connection : closing) {
        connection->Thread.join();
        close(connection->Fd);
    }
}

std::uint64_t GatewayServer::ConnectedClients() {
    const std::lock_guard<std::mutex> lock(ConnectionsMutex);
    std::uint64_t connected = 0;
    for (const auto& connection : Connections) connected += connection->Done || connection->GaveWay ? 0 : 1;
    return connected;
}

ServerStatus GatewayServer::Status() {
    ServerStatus status;
    status.Listen = Bound;
    status.Accepted = Accepted;
    status.Refused = Refused;
    for (std::size_t code = 0; code < 256; ++code) {
        status.RequestsByFunction[code] = RequestsByFunction[code];
        status.ExceptionsByCode[code] = ExceptionsByCode[code];
    }
    const std::lock_guard<std::mutex> lock(ConnectionsMutex);
    const auto now = std::chrono::steady_clock::now();
    for (const auto& connection : Connections) {
        if (connection->Done || connection->GaveWay) continue;
        status.Clients.push_back(
            ClientStatus{connection->Address, connection->Requests,
                         static_cast<std::uint64_t>(
                             std::chrono::duration_cast<std::chrono::milliseconds>(now - connection->Since).count())});
    }
    status.Connected = status.Clients.size();
    return status;
}

void GatewayServer::Serve(Connection& connection) {
    modbus_t* context = modbus_new_tcp_pi(Settings.Address.c_str(), std::to_string(Settings.Port).c_str());
    if (context == nullptr) return;
    modbus_set_socket(context, connection.Fd);
    // A client that sends nothing keeps its connection until a new client needs the place (Accept);
    // one that stops in the middle of a frame is let go after libmodbus's byte time-out, one that stops
    // taking its answers after kAnswerSendTimeoutMs. Either way only its own thread waited.
    modbus_set_indication_timeout(context, 0, 0);
    const timeval sendTimeout{kAnswerSendTimeoutMs / 1000, kAnswerSendTimeoutMs % 1000 * 1000};
    setsockopt(connection.Fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
    std::uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH];
    AnswerScratch scratch;
    const std::function<void()> answerReady = [&] { SetAnswering(connection, false); };
    for (;;) {
        const int length = modbus_receive(context, request);
        if (length < 0) break; // closed, given way, or a malformed frame: this client only
        if (length == 0) continue;
        SetAnswering(connection, true);
        const int header = modbus_get_header_length(context);
        std::string reason;
        const FrameVerdict verdict = CheckFrame(request, length, reason);
        if (verdict != FrameVerdict::Serve && Settings.Trace) {
            LogLine("TRACE " + SecondsSinceStart() + " frame not answered: " + reason +
                    (verdict == FrameVerdict::DropConnection ? "; connection closed" : ""));
        }
        if (verdict == FrameVerdict::DropConnection) break;
        if (!DrainRestOfFrame(connection.Fd, request, length)) break;
        if (verdict == FrameVerdict::DropRequest) {
            SetAnswering(connection, false);
            continue;
        }
        const std::uint8_t unit = request[header - 1];
        LineWorker* line = AnyUnit;
        if (line == nullptr) {
            const auto found = Units.find(unit);
            line = found != Units.end() ? found->second : nullptr;
        }
        // The connection counts as idle from the moment its answer is made: a client reads its answer and
        // may open another connection at once, before this thread would get past the send.
        ++connection.Requests;
        ++RequestsByFunction[request[header]];
        if (!Answer(context, request, length, line, Settings, answerReady, ExceptionsByCode, scratch)) break;
    }
    // The client sees the end at once; the descriptor itself is closed after the thread is joined, so
    // that CloseConnections never shuts down a descriptor number that has been reused.
    shutdown(connection.Fd, SHUT_RDWR);
    modbus_set_socket(context, -1);
    modbus_free(context);
}

} // namespace gateway
