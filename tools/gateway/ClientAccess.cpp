// The allow-list check on each accepted connection, and the decision table of the start-up warning.
#include "ClientAccess.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace gateway {
namespace {

constexpr std::uint8_t kLoopbackFirstByte = 127;
// ::ffff:0:0/96, an IPv4 address as an IPv6 listener sees it.
constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// The client's family and address bytes, an IPv4-mapped IPv6 address as IPv4.
int Normalise(const sockaddr_storage& address, const std::uint8_t*& bytes) {
    // Any family other than IPv4 or IPv6 returns 0 with `bytes` left unset, and both callers treat
    // 0 as no match.
    if (address.ss_family == AF_INET) {
        bytes = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in&>(address).sin_addr);
        return AF_INET;
    }
    if (address.ss_family != AF_INET6) return 0;
    bytes = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
    if (std::memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) == 0) {
        bytes += sizeof kMappedPrefix;
        return AF_INET;
    }
    return AF_INET6;
}

bool InNetwork(const ClientNetwork& network, int family, const std::uint8_t* bytes) {
    if (network.Family != family) return false;
    // Whole bytes of the prefix are compared as they are, then the leftover bits of the next byte
    // under a mask. For /20 that is 2 bytes, then the top 4 bits of byte 2 under mask 0xF0.
    const int whole = network.PrefixBits / 8;
    if (std::memcmp(network.Address.data(), bytes, static_cast<std::size_t>(whole)) != 0) return false;
    const int rest = network.PrefixBits % 8;
    if (rest == 0) return true;
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (network.Address[static_cast<std::size_t>(whole)] & mask) == (bytes[whole] & mask);
}

} // namespace

bool ClientAllowed(const std::vector<ClientNetwork>& allow, const sockaddr_storage& client) {
    // An empty list lets every client in, even one whose family is unknown.
    if (allow.empty()) return true;
    const std::uint8_t* bytes = nullptr;
    const int family = Normalise(client, bytes);
    // With a list, a client of neither family matches no network.
    if (family == 0) return false;
    return std::any_of(allow.begin(), allow.end(),
                       [&](const ClientNetwork& network) { return InNetwork(network, family, bytes); });
}

bool IsLoopback(const sockaddr_storage& address) {
    const std::uint8_t* bytes = nullptr;
    switch (Normalise(address, bytes)) {
    case AF_INET: return bytes[0] == kLoopbackFirstByte;
    case AF_INET6: return std::memcmp(bytes, &in6addr_loopback, sizeof in6addr_loopback) == 0;
    default: return false;
    }
}

std::string WriteExposureWarning(const WriteExposure& exposure, const std::string& bound) {
    // No warning is given when only this host can reach the listener, when nothing is written, or
    // when both clients and addresses are restricted. Otherwise `who` and `what` name whichever
    // restriction is missing.
    if (exposure.Loopback || exposure.ReadOnly || (exposure.WritableSet && exposure.AllowSet)) return "";
    const std::string who = exposure.AllowSet ? "clients of the allow networks" : "any client that reaches it";
    const std::string what = exposure.WritableSet ? "the writable ranges" : "every writable item of the map";
    return "dyx_gateway: WARNING: listening on " + bound + ", beyond this host, and " + who + " can write " + what +
           " on the controllers; restrict it with allow and writable in the configuration file, --read-only, or "
           "a firewall rule";
}

} // namespace gateway
