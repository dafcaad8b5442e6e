// Finding why a device does not open on Linux, for the tools: /proc/locks and /proc/*/fd name the
// holder of a port in use; the device's owner and mode explain a refused permission.
#include "DeviceOpenFailure.h"

#include <fcntl.h>
#include <sys/file.h>

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace client {
namespace {

// Pseudo-terminal slaves have majors 136 to 143.
constexpr unsigned kFirstPtyMajor = 136;
// Character devices whose major number falls in this range count as pseudo-terminals in
// IsPseudoTerminal, which is where the parity and data-bits check applies.
constexpr unsigned kLastPtyMajor = 143;
// Holders lists at most this many processes; any further ones are left out of the text without
// mention.
constexpr std::size_t kMostHoldersNamed = 4;

std::string OwnerText(const struct stat& info) {
    const passwd* user = getpwuid(info.st_uid);
    const group* owners = getgrgid(info.st_gid);
    char mode[16];
    // Only the permission bits go into the text, as three octal digits: a mode of 0100660 gives
    // "660".
    std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(info.st_mode & 0777));
    // When the uid or gid has no passwd or group entry, the number itself is printed in place of a
    // name.
    return "owner " + std::string(user != nullptr ? user->pw_name : std::to_string(info.st_uid)) + ", group " +
           std::string(owners != nullptr ? owners->gr_name : std::to_string(info.st_gid)) + ", mode " + mode;
}

std::string CurrentUser() {
    const passwd* user = getpwuid(geteuid());
    // Falls back to "uid N" when the effective uid has no passwd entry.
    return user != nullptr ? user->pw_name : "uid " + std::to_string(geteuid());
}

std::string ProcessName(const std::string& pid) {
    std::string name;
    // comm holds the process name followed by an LF; a process that has ended or cannot be read
    // leaves the name empty.
    if (std::FILE* comm = std::fopen(("/proc/" + pid + "/comm").c_str(), "r")) {
        char text[64] = {};
        if (std::fgets(text, sizeof text, comm) != nullptr) {
            name = text;
            if (!name.empty() && name.back() == '\n') name.pop_back();
        }
        std::fclose(comm);
    }
    // Pid "1234" with comm "bash" gives "1234 (bash)"; with no readable name it gives just "1234".
    return pid + (name.empty() ? "" : " (" + name + ")");
}

// The process holding a lock on the file `info` describes, from /proc/locks ("1: FLOCK ADVISORY
// WRITE 1234 00:19:8 0 EOF": the pid, then the file system's major and minor in hex and the inode).
std::string LockHolder(const struct stat& info) {
    std::FILE* locks = std::fopen("/proc/locks", "r");
    if (locks == nullptr) return {};
    char line[256];
    std::string holder;
    // The scan stops at the first matching line, so at most one holder is named even when several
    // lines match.
    while (holder.empty() && std::fgets(line, sizeof line, locks) != nullptr) {
        char kind[16] = {};
        long pid = 0;
        unsigned fileSystemMajor = 0;
        unsigned fileSystemMinor = 0;
        unsigned long inode = 0;
        // Lines that do not yield all five fields are skipped, and only FLOCK entries count, the
        // kind DiagnoseOpen tests for; the file system's numbers are compared with those split out
        // of the file's st_dev.
        if (std::sscanf(line, "%*d: %15s %*s %*s %ld %x:%x:%lu", kind, &pid, &fileSystemMajor, &fileSystemMinor,
                        &inode) == 5 &&
            std::string(kind) == "FLOCK" && inode == info.st_ino && fileSystemMajor == major(info.st_dev) &&
            fileSystemMinor == minor(info.st_dev) && pid != getpid()) {
            holder = ProcessName(std::to_string(pid));
        }
    }
    std::fclose(locks);
    return holder;
}

// The processes other than this one that have `path` open, as "1234 (name)", a few at most.
std::string Holders(const std::string& path) {
    char target[4096];
    std::string found;
    std::size_t named = 0;
    DIR* processes = opendir("/proc");
    if (processes == nullptr) return found;
    const std::string self = std::to_string(getpid());
    // Only all-digit entries of /proc are processes; this process's own entry is skipped.
    while (const dirent* process = readdir(processes)) {
        const std::string pid = process->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
        const std::string fdDirectory = "/proc/" + pid + "/fd";
        DIR* fds = opendir(fdDirectory.c_str());
        // A process whose fd directory cannot be opened, commonly one of another user, is passed
        // over silently.
        if (fds == nullptr) continue;
        bool holds = false;
        while (const dirent* fd = readdir(fds)) {
            const std::string link = fdDirectory + "/" + fd->d_name;
            // The link text is compared exactly with `path`, so a holder is found only when `path`
            // is spelled the way its link reads.
            const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
            if (length > 0 && std::string(target, static_cast<std::size_t>(length)) == path) {
                holds = true;
                break;
            }
        }
        closedir(fds);
        // The walk continues once the limit is reached, but further holders are no longer added.
        if (!holds || named == kMostHoldersNamed) continue;
        found += (found.empty() ? "" : ", ") + ProcessName(pid);
        ++named;
    }
    closedir(processes);
    return found;
}

} // namespace

OpenFailureReport MissingDevice(const std::string& path, int error) {
    // ENOENT, the expected case, adds nothing; any other stat error is appended, as in
    // "(Permission denied)".
    return {OpenCause::NoSuchDevice, "no such device: " + path + " does not exist" +
                                         (error == ENOENT ? "" : std::string(" (") + std::strerror(error) + ")") +
                                         "; is the adapter plugged in? (ls /dev/ttyS* /dev/ttyUSB* /dev/ttyACM*)"};
}

bool IsPseudoTerminal(const struct stat& info) {
    // The major number comes from st_rdev, the device's own number, not from st_dev, the file
    // system holding the node.
    return S_ISCHR(info.st_mode) && major(info.st_rdev) >= kFirstPtyMajor && major(info.st_rdev) <= kLastPtyMajor;
}

OpenFailureReport OpenFailure(const std::string& path, int error, const struct stat& info) {
    // EACCES and EPERM both give the permission report, which names the device's owner, group and
    // mode and the effective user.
    if (error == EACCES || error == EPERM) {
        return {OpenCause::PermissionDenied, "permission denied: " + path + " (" + OwnerText(info) +
                                                 ") cannot be opened for reading and "
                                                 "writing by " +
                                                 CurrentUser() +
                                                 "; the user needs access to the device, on Debian through the "
                                                 "group that owns serial ports (sudo adduser " +
                                                 CurrentUser() + " dialout, then log in again)"};
    }
    // EBUSY goes to the same holder search as a lock found by the flock test.
    if (error == EBUSY) return PortInUse(path);
    // The node was found by stat, so these codes mean that no device answers behind it.
    if (error == ENXIO || error == ENODEV || error == ENOENT) {
        return {OpenCause::NoSuchDevice,
                "no such device: " + path + " has no device behind it (" + std::strerror(error) + ")"};
    }
    // Any other errno gives a general report with its strerror text.
    return {OpenCause::PortNotOpened, "the port did not open: " + path + ": " + std::strerror(error)};
}

// The lock names its holder; a device kept exclusive by other means names everyone who has it open.
OpenFailureReport PortInUse(const std::string& path) {
    struct stat info {};
    // When stat fails, no lock lookup is made and only the /proc fd scan can name anyone.
    const std::string holder = stat(path.c_str(), &info) == 0 ? LockHolder(info) : std::string();
    // The fd scan walks every process, so it runs only when the lock table named nobody.
    const std::string holders = holder.empty() ? Holders(path) : std::string();
    return {OpenCause::PortInUse, "the port is in use by another program: " + path + " is held exclusively" +
                                      (!holder.empty()   ? " by process " + holder
                                       : holders.empty() ? std::string()
                                                         : " (open in process " + holders + ")") +
                                      "; close that program (or its terminal session) first"};
}

OpenFailureReport DiagnoseOpen(const std::string& path, const SerialParams& line) {
    struct stat info {};
    // stat comes first so that a missing path is reported apart from a refused open, and its
    // result also feeds the owner text and the pseudo-terminal check.
    if (stat(path.c_str(), &info) != 0) return MissingDevice(path, errno);
    // O_NOCTTY keeps the device from becoming this process's controlling terminal, and O_NONBLOCK
    // keeps the open from waiting on the line.
    const int device = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (device < 0) return OpenFailure(path, errno, info);
    const bool serial = isatty(device) == 1;
    // The lock the tools and the driver take on a port they open; taking it here only tests it, and
    // closing the descriptor gives it back.
    const bool locked = flock(device, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(device);
    // The lock is tested before the serial check, so a port held elsewhere is reported as in use.
    if (locked) return PortInUse(path);
    if (!serial) return {OpenCause::PortNotOpened, "the port did not open: " + path + " is not a serial device"};
    // Only pseudo-terminals are checked against the line settings; 8 data bits with parity code 0
    // pass.
    if (IsPseudoTerminal(info) && (line.DataBits != 8 || line.ParityCode != 0)) {
        return {OpenCause::PortNotOpened,
                path + " is a pseudo-terminal, which carries parity none and 8 data bits only: set parity none and 8 "
                       "data bits"};
    }
    // An empty report means nothing wrong was found.
    return {};
}

} // namespace client
