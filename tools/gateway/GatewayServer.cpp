// Modbus TCP requests in, line reads and writes out: framing and replies are libmodbus's, the
// gateway decodes only the fields it routes on (unit, function, address, quantity, values).
#include "GatewayServer.h"

#include <arpa/inet.h>
#include <modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "GatewayLog.h"

namespace gateway {
namespace {

constexpr int kReadCoils = 0x01;
constexpr int kReadDiscreteInputs = 0x02;
constexpr int kReadHoldingRegisters = 0x03;
constexpr int kReadInputRegisters = 0x04;
constexpr int kWriteSingleCoil = 0x05;
constexpr int kWriteSingleRegister = 0x06;
constexpr int kWriteMultipleCoils = 0x0F;
constexpr int kWriteMultipleRegisters = 0x10;
constexpr std::uint16_t kCoilOn = 0xFF00;
constexpr std::uint16_t kCoilOff = 0x0000;
// Room in the listen queue beyond the clients served, so that a burst is accepted and then refused
// cleanly rather than left waiting in the kernel.
constexpr int kListenQueueMargin = 16;
constexpr int kReapIntervalMs = 1000;

std::uint16_t Word(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

int ExceptionFor(Outcome outcome) {
    switch (outcome) {
    case Outcome::Refused: return MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
    case Outcome::NoAnswer: return MODBUS_EXCEPTION_GATEWAY_TARGET;
    default: return MODBUS_EXCEPTION_GATEWAY_PATH;
    }
}

// The items of `count` addresses from `address` in `table`; false if any of them is outside the map.
bool ResolveRange(ModbusTable table, std::uint16_t address, std::uint16_t count, std::vector<MapItem>& items) {
    if (static_cast<std::uint32_t>(address) + count > 0x10000) return false;
    items.resize(count);
    for (std::uint16_t i = 0; i < count; ++i) {
        if (!FindMapItem(table, static_cast<std::uint16_t>(address + i), items[i])) return false;
    }
    return true;
}

bool ValueAllowed(const MapItem& item, std::uint16_t value) {
    switch (item.Rule) {
    case WriteRule::ReadOnly: return false;
    case WriteRule::AnyValue: return true;
    case WriteRule::ResetOnly: return value == 0;
    case WriteRule::SetOnly: return value == 1;
    }
    return false;
}

// A mapping that holds exactly the addresses of the request, for modbus_reply to build the answer
// from (reads) or to check and echo (writes).
struct ReplyMapping {
    ReplyMapping(int function, std::uint16_t address, std::uint16_t count) {
        const bool bits = function == kReadCoils || function == kWriteSingleCoil || function == kWriteMultipleCoils;
        const bool inputBits = function == kReadDiscreteInputs;
        const bool registers = function == kReadHoldingRegisters || function == kWriteSingleRegister ||
                               function == kWriteMultipleRegisters;
        const bool inputRegisters = function == kReadInputRegisters;
        Mapping = modbus_mapping_new_start_address(
            bits ? address : 0, bits ? count : 0, inputBits ? address : 0, inputBits ? count : 0,
            registers ? address : 0, registers ? count : 0, inputRegisters ? address : 0, inputRegisters ? count : 0);
    }
    ReplyMapping(const ReplyMapping&) = delete;
    ReplyMapping& operator=(const ReplyMapping&) = delete;
    ~ReplyMapping() { modbus_mapping_free(Mapping); }

    void Fill(int function, const std::vector<std::uint16_t>& values) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            switch (function) {
            case kReadCoils: Mapping->tab_bits[i] = values[i] != 0 ? 1 : 0; break;
            case kReadDiscreteInputs: Mapping->tab_input_bits[i] = values[i] != 0 ? 1 : 0; break;
            case kReadHoldingRegisters: Mapping->tab_registers[i] = values[i]; break;
            default: Mapping->tab_input_registers[i] = values[i]; break;
            }
        }
    }

    modbus_mapping_t* Mapping;
};

// Answers one request; false when the answer could not be sent.
bool Answer(modbus_t* context, const std::uint8_t* request, int length, LineWorker* line, bool readOnly) {
    const int header = modbus_get_header_length(context);
    const int function = request[header];
    const auto exception = [&](int code) { return modbus_reply_exception(context, request, code) != -1; };
    const auto reply = [&](ReplyMapping& mapping) {
        return mapping.Mapping != nullptr && modbus_reply(context, request, length, mapping.Mapping) != -1;
    };
    const std::uint8_t* pdu = request + header;
    const bool known = function == kReadCoils || function == kReadDiscreteInputs || function == kReadHoldingRegisters ||
                       function == kReadInputRegisters || function == kWriteSingleCoil ||
                       function == kWriteSingleRegister || function == kWriteMultipleCoils ||
                       function == kWriteMultipleRegisters;
    if (!known || length < header + 5) return exception(MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    const bool write = function >= kWriteSingleCoil;
    if (write && readOnly) return exception(MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    if (line == nullptr) return exception(MODBUS_EXCEPTION_GATEWAY_PATH);
    const std::uint16_t address = Word(pdu + 1);

    if (!write) {
        const std::uint16_t count = Word(pdu + 3);
        const bool bits = function == kReadCoils || function == kReadDiscreteInputs;
        if (count < 1 || count > (bits ? MODBUS_MAX_READ_BITS : MODBUS_MAX_READ_REGISTERS)) {
            return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
        }
        std::vector<MapItem> items;
        if (!ResolveRange(static_cast<ModbusTable>(function), address, count, items)) {
            return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
        }
        std::vector<std::uint16_t> values;
        const Outcome outcome = line->Read(items, values);
        if (outcome != Outcome::Done) return exception(ExceptionFor(outcome));
        ReplyMapping mapping(function, address, count);
        if (mapping.Mapping != nullptr) mapping.Fill(function, values);
        return reply(mapping);
    }

    std::uint16_t count = 1;
    std::vector<std::uint16_t> values;
    if (function == kWriteSingleCoil) {
        const std::uint16_t raw = Word(pdu + 3);
        if (raw != kCoilOn && raw != kCoilOff) return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
        values.push_back(raw == kCoilOn ? 1 : 0);
    } else if (function == kWriteSingleRegister) {
        values.push_back(Word(pdu + 3));
    } else {
        count = Word(pdu + 3);
        const int byteCount = pdu[5];
        const bool coils = function == kWriteMultipleCoils;
        const int limit = coils ? MODBUS_MAX_WRITE_BITS : MODBUS_MAX_WRITE_REGISTERS;
        const int expectedBytes = coils ? (count + 7) / 8 : count * 2;
        if (count < 1 || count > limit || byteCount != expectedBytes || length < header + 6 + byteCount) {
            return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
        }
        for (std::uint16_t i = 0; i < count; ++i) {
            values.push_back(coils ? static_cast<std::uint16_t>((pdu[6 + i / 8] >> (i % 8)) & 1)
                                   : Word(pdu + 6 + 2 * i));
        }
    }
    const ModbusTable table = function == kWriteSingleCoil || function == kWriteMultipleCoils
                                  ? ModbusTable::Coils
                                  : ModbusTable::HoldingRegisters;
    std::vector<MapItem> items;
    if (!ResolveRange(table, address, count, items)) return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    std::vector<ItemWrite> writes(count);
    for (std::uint16_t i = 0; i < count; ++i) {
        if (!ValueAllowed(items[i], values[i])) return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
        writes[i].Item = items[i];
        writes[i].Value = values[i];
    }
    const Outcome outcome = line->Write(writes);
    if (outcome != Outcome::Done) return exception(ExceptionFor(outcome));
    ReplyMapping mapping(function, address, count);
    return reply(mapping);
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
    CloseConnections();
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
    }
    close(ListenFd);
    ListenFd = -1;
}

void GatewayServer::Accept() {
    const int fd = accept4(ListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    ReapFinished();
    const std::lock_guard<std::mutex> lock(ConnectionsMutex);
    if (Connections.size() >= Settings.MaxClients) {
        // Refused cleanly: the client sees its connection closed before any request, and nobody
        // already connected notices.
        close(fd);
        ++Refused;
        const std::int64_t now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
        if (now != LastRefusalMessage) {
            LastRefusalMessage = now;
            PrintLine(stderr, "dyx_gateway: refused a connection: " + std::to_string(Settings.MaxClients) +
                                  " clients are connected, the limit (--max-clients)");
        }
        return;
    }
    Connections.push_back(std::make_unique<Connection>());
    Connection& connection = *Connections.back();
    connection.Fd = fd;
    connection.Thread = std::thread([this, &connection] {
        Serve(connection);
        connection.Done = true;
    });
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

void GatewayServer::CloseConnections() {
    {
        const std::lock_guard<std::mutex> lock(ConnectionsMutex);
        for (auto& connection : Connections) shutdown(connection->Fd, SHUT_RDWR);
    }
    for (;;) {
        std::unique_ptr<Connection> connection;
        {
            const std::lock_guard<std::mutex> lock(ConnectionsMutex);
            if (Connections.empty()) return;
            connection = std::move(Connections.front());
            Connections.pop_front();
        }
        connection->Thread.join();
        close(connection->Fd);
    }
}

std::uint64_t GatewayServer::ConnectedClients() {
    const std::lock_guard<std::mutex> lock(ConnectionsMutex);
    std::uint64_t connected = 0;
    for (const auto& connection : Connections) connected += connection->Done ? 0 : 1;
    return connected;
}

void GatewayServer::Serve(Connection& connection) {
    modbus_t* context = modbus_new_tcp_pi(Settings.Address.c_str(), std::to_string(Settings.Port).c_str());
    if (context == nullptr) return;
    modbus_set_socket(context, connection.Fd);
    // A client that sends nothing is let go after a while; one that stops in the middle of a frame
    // is let go after libmodbus's byte time-out. Either way only its own thread waited.
    modbus_set_indication_timeout(context, Settings.ClientIdleSeconds, 0);
    std::uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
        const int length = modbus_receive(context, request);
        if (length < 0) break; // closed, silent too long, or a malformed frame: this client only
        if (length == 0) continue;
        const int header = modbus_get_header_length(context);
        if (!DrainRestOfFrame(connection.Fd, request, length)) break;
        const std::uint8_t unit = request[header - 1];
        LineWorker* line = AnyUnit;
        if (line == nullptr) {
            const auto found = Units.find(unit);
            line = found != Units.end() ? found->second : nullptr;
        }
        if (!Answer(context, request, length, line, Settings.ReadOnly)) break;
    }
    // The socket is closed after the thread is joined, so that CloseConnections never shuts down a
    // descriptor number that has been reused.
    modbus_set_socket(context, -1);
    modbus_free(context);
}

} // namespace gateway
