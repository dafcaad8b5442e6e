// The gateway's read-only HTTP side, on libmicrohttpd: the status page, its script and style (built
// into the program), /status.json and /metrics. One internal thread serves every HTTP connection,
// within fixed limits, so that no HTTP client can hold up a line or a Modbus client.
#ifndef DYX_GATEWAY_STATUS_HTTP_H
#define DYX_GATEWAY_STATUS_HTTP_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "StatusSnapshot.h"

namespace gateway {

// The bounds of the HTTP side, which libmicrohttpd enforces.
struct HttpLimits {
    unsigned Connections = 32;       // at once, over every client; more are refused at accept
    unsigned PerAddress = 8;         // at once from one client address
    unsigned TimeoutSeconds = 10;    // a connection that sends nothing for this long is closed
    std::size_t MemoryBytes = 16384; // per connection: a request whose headers do not fit gets 431
};

// A file of the status page, built into the program (tools/gateway/web, WebAssets.cpp made by CMake).
struct WebAsset {
    const char* Path;        // the URL path it is served at, such as "/app.js"
    const char* ContentType; // such as "text/javascript; charset=utf-8"
    const unsigned char* Data;
    std::size_t Size;
};
extern const WebAsset kWebAssets[];
extern const std::size_t kWebAssetCount;

class StatusHttp {
public:
    // The status at the moment it is called; `withItems` false leaves out the lines' items (the
    // metrics need none). Called on the HTTP thread, for each request of /status.json and /metrics.
    using Source = std::function<GatewayStatus(bool withItems)>;

    explicit StatusHttp(Source source, HttpLimits limits = HttpLimits{});
    StatusHttp(const StatusHttp&) = delete;
    StatusHttp& operator=(const StatusHttp&) = delete;
    // Stop.
    ~StatusHttp();

    // Listens on `address` (a numeric IPv4 or IPv6 address) and `port` (0: a free one) and starts
    // serving. False with the reason in `error`.
    bool Start(const std::string& address, std::uint16_t port, std::string& error);
    // Closes every HTTP connection and the listening socket, and waits for the HTTP thread. Later
    // calls do nothing.
    void Stop();
    // ADDRESS:PORT actually bound ([ADDRESS]:PORT for IPv6).
    const std::string& BoundAddress() const { return Bound; }

    // The answer to one request, as the HTTP thread sends it; public for the tests of the routes.
    struct Reply {
        unsigned Status = 200;
        std::string ContentType;
        std::string Body;                // a page or a result made for this request
        const WebAsset* Asset = nullptr; // or a built-in file, sent from the program's memory
    };
    Reply Answer(const std::string& method, const std::string& path) const;

private:
    Source StatusSource;
    HttpLimits Limits;
    void* Daemon = nullptr; // the MHD_Daemon
    std::string Bound;
};

} // namespace gateway

#endif
