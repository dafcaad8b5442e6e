// Who may reach the gateway and who may write through it: the allow-list of client networks, and the
// warning given at start when clients beyond this host can write to the controllers.
#ifndef DYX_GATEWAY_CLIENT_ACCESS_H
#define DYX_GATEWAY_CLIENT_ACCESS_H

#include <sys/socket.h>

#include <string>
#include <vector>

#include "GatewayOptions.h"

namespace gateway {

// True when `client` (an AF_INET or AF_INET6 address) is in one of `allow`, or `allow` is empty. An
// IPv4 client seen by an IPv6 listener (::ffff:a.b.c.d) is matched against the IPv4 networks.
bool ClientAllowed(const std::vector<ClientNetwork>& allow, const sockaddr_storage& client);

// True when `address` is a loopback address (127.0.0.0/8, ::1, or ::ffff:127.x.y.z): only clients on
// this host reach a listener bound to it.
bool IsLoopback(const sockaddr_storage& address);

// What the gateway lets through, for the warning at start.
struct WriteExposure {
    bool Loopback = true;     // the listener is bound to a loopback address
    bool ReadOnly = false;    // --read-only
    bool WritableSet = false; // writable restricts the addresses written
    bool AllowSet = false;    // allow restricts the clients
};

// The warning to give at start, empty when there is none: a listener beyond loopback that is not read
// only warns unless both writable and allow restrict it; the text says which is missing and how to
// restrict the gateway. `bound` is the listening address as ADDRESS:PORT.
std::string WriteExposureWarning(const WriteExposure& exposure, const std::string& bound);

} // namespace gateway

#endif
