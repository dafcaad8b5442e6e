// The HTTP side of the gateway on libmicrohttpd: routes, headers, and the listening socket, made here
// so that any numeric address can be bound and the port taken is known.
#include "StatusHttp.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "MetricsText.h"
#include "StatusJson.h"

namespace gateway {
namespace {

// The backlog given to listen() before libmicrohttpd takes the socket over.
constexpr int kListenQueue = 16;
// Sent in the Allow header of a 405, matching the methods Answer accepts.
constexpr const char* kAllowed = "GET, HEAD";
// No resource from anywhere else; the script and the style come from the gateway itself.
constexpr const char* kContentPolicy = "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'";
constexpr const char* kJsonType = "application/json";
// The Prometheus text exposition type that MetricsText produces.
constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* kTextType = "text/plain; charset=utf-8";

std::string AddressText(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6.sin6_port));
    }
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
}

// A listening TCP socket on `address`:`port`, or -1 with the reason in `error`.
int ListenOn(const std::string& address, std::uint16_t port, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Numeric host and service only, so no name lookup runs; a host name fails with the
    // gai_strerror text. Only the first result is used.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int lookup = getaddrinfo(address.c_str(), service.c_str(), &hints, &found);
    if (lookup != 0) {
        error = "--http " + address + ":" + service + ": " + gai_strerror(lookup);
        return -1;
    }
    // SOCK_CLOEXEC keeps the socket from being inherited by a program this process executes.
    const int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    const int on = 1;
    // SO_REUSEADDR lets a restarted gateway bind while old connections linger; the chain stops at
    // the first failing call, whose errno the error reports.
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, kListenQueue) != 0) {
        error = "cannot listen for HTTP on " + address + ":" + service + ": " + std::strerror(errno);
        // The address list is freed on both the failure and success paths; the socket is closed
        // only if it was made.
        if (fd >= 0) close(fd);
        freeaddrinfo(found);
        return -1;
    }
    freeaddrinfo(found);
    return fd;
}

void AddHeader(MHD_Response* response, const char* name, const char* value) {
    MHD_add_response_header(response, name, value);
}

// libmicrohttpd calls this for each request with `self` set to the StatusHttp given to
// MHD_start_daemon; the upload data and per-connection state are unused.
MHD_Result Handle(void* self, MHD_Connection* connection, const char* url, const char* method, const char*, const char*,
                  std::size_t*, void**) {
    const StatusHttp::Reply reply = static_cast<const StatusHttp*>(self)->Answer(method, url);
    // Assets live in static arrays, so libmicrohttpd can use them in place; Body belongs to a
    // local reply that dies on return, so it must be copied.
    MHD_Response* response =
        reply.Asset != nullptr
            ? MHD_create_response_from_buffer(reply.Asset->Size, const_cast<unsigned char*>(reply.Asset->Data),
                                              MHD_RESPMEM_PERSISTENT)
            : MHD_create_response_from_buffer(reply.Body.size(), const_cast<char*>(reply.Body.data()),
                                              MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    AddHeader(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.ContentType.c_str());
    AddHeader(response, "X-Content-Type-Options", "nosniff");
    AddHeader(response, "Content-Security-Policy", kContentPolicy);
    // Static assets may be cached for a minute; status and metrics are never cached, so each poll
    // sees current counters.
    AddHeader(response, MHD_HTTP_HEADER_CACHE_CONTROL, reply.Asset != nullptr ? "max-age=60" : "no-store");
    if (reply.Status == MHD_HTTP_METHOD_NOT_ALLOWED) AddHeader(response, MHD_HTTP_HEADER_ALLOW, kAllowed);
    // The queued response is held by libmicrohttpd itself, so this reference can be dropped at
    // once.
    const MHD_Result queued = MHD_queue_response(connection, reply.Status, response);
    MHD_destroy_response(response);
    return queued;
}

} // namespace

StatusHttp::StatusHttp(Source source, HttpLimits limits) : StatusSource(std::move(source)), Limits(limits) {}

// Stopping first keeps the daemon thread from calling Handle with a destroyed object.
StatusHttp::~StatusHttp() {
    Stop();
}

// With port 0 the system picks the port; getsockname gives the actual address and port, which
// Bound records.
bool StatusHttp::Start(const std::string& address, std::uint16_t port, std::string& error) {
    const int fd = ListenOn(address, port, error);
    if (fd < 0) return false;
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
    Bound = AddressText(bound);
    // One thread of its own for every HTTP connection; libmicrohttpd refuses connections over the
    // limits, closes the idle ones and answers 431 to headers that do not fit the memory limit, so
    // a slow or greedy HTTP client costs only the HTTP side.
    Daemon =
        MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, 0, nullptr, nullptr, &Handle, this,
                         MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT, Limits.Connections,
                         MHD_OPTION_PER_IP_CONNECTION_LIMIT, Limits.PerAddress, MHD_OPTION_CONNECTION_TIMEOUT,
                         Limits.TimeoutSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT, Limits.MemoryBytes, MHD_OPTION_END);
    if (Daemon == nullptr) {
        // The daemon did not take the socket, so it is closed here.
        close(fd);
        error = "cannot start the HTTP server on " + Bound;
        return false;
    }
    return true;
}

// Safe to call twice: the destructor's call after an explicit Stop does nothing.
void StatusHttp::Stop() {
    if (Daemon == nullptr) return;
    MHD_stop_daemon(static_cast<MHD_Daemon*>(Daemon));
    Daemon = nullptr;
}

StatusHttp::Reply StatusHttp::Answer(const std::string& method, const std::string& path) const {
    Reply reply;
    // The method is checked first, so a POST to an unknown path gets 405, not 404.
    if (method != "GET" && method != "HEAD") {
        reply.Status = MHD_HTTP_METHOD_NOT_ALLOWED;
        reply.ContentType = kTextType;
        reply.Body = "405 the status page is read-only: only GET and HEAD\n";
        return reply;
    }
    if (path == "/status.json") {
        reply.ContentType = kJsonType;
        // The JSON page calls the source with true and /metrics with false.
        reply.Body = StatusJson(StatusSource(true));
        return reply;
    }
    if (path == "/metrics") {
        reply.ContentType = kMetricsType;
        reply.Body = MetricsText(StatusSource(false));
        return reply;
    }
    // Paths must match an asset's path exactly.
    for (std::size_t i = 0; i < kWebAssetCount; ++i) {
        if (path != kWebAssets[i].Path) continue;
        reply.ContentType = kWebAssets[i].ContentType;
        reply.Asset = &kWebAssets[i];
        return reply;
    }
    reply.Status = MHD_HTTP_NOT_FOUND;
    reply.ContentType = kTextType;
    reply.Body = "404 not found: the gateway serves /, /status.json and /metrics\n";
    return reply;
}

} // namespace gateway
