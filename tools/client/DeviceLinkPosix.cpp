// Short symbolic links in /tmp for device paths the driver's PortName cannot hold, on Linux.
#include "DeviceLink.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "LineSettings.h"

namespace client {
namespace {

constexpr char kLinkPrefix[] = "/tmp/dy";
constexpr char kNameCharacters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kRandomCharacters = 4; // "/tmp/dy" and four: the 11 characters PortName holds
// Another process may hold a name drawn here; each attempt draws a new one from 1.7 million.
constexpr int kAttempts = 32;

} // namespace

DeviceLink::~DeviceLink() {
    if (LinkPath.empty()) return;
    // Only the link made here: a path someone put there since is left alone.
    char target[4096];
    const ssize_t length = readlink(LinkPath.c_str(), target, sizeof target);
    if (length >= 0 && Target.compare(0, std::string::npos, target, static_cast<std::size_t>(length)) == 0) {
        unlink(LinkPath.c_str());
    }
}

bool DeviceLink::Make(const std::string& device, std::string& error) {
    const std::string target = device.front() == '/' ? device : "/dev/" + device;
    std::random_device seed;
    std::mt19937 generator(seed());
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kNameCharacters - 2);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::string path = kLinkPrefix;
        for (std::size_t i = 0; i < kRandomCharacters; ++i) path += kNameCharacters[pick(generator)];
        if (symlink(target.c_str(), path.c_str()) == 0) {
            LinkPath = path;
            Target = target;
            return true;
        }
        if (errno != EEXIST) {
            error = "cannot make the short link " + path + " to " + target + ": " + std::strerror(errno);
            return false;
        }
    }
    error = "cannot make a short link to " + target + ": every name tried in /tmp was taken";
    return false;
}

bool DriverDeviceName(const std::string& device, DeviceLink& link, std::string& name, std::string& error) {
    if (device.empty()) {
        error = "the device's path is empty";
        return false;
    }
    std::string unused;
    if (PortNameFor(device, name, unused)) return true;
    if (!link.Make(device, error)) return false;
    name = link.Path();
    return true;
}

} // namespace client
