// The Linux port line: the host opens the device, finds why when it cannot, and relays it to the
// driver through a pseudo-terminal pair, stamping every byte that crosses.
#include "PortLine.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "ByteEscaping.h"
#include "LineSettings.h"
#include "StopRequest.h"

namespace host {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kCarriageReturn = '\r';
constexpr char kLineFeed = '\n';
constexpr std::size_t kRelayChunk = 512;
// The relay looks at stop requests and the waiting line this often while the line is quiet.
constexpr int kRelayTickMs = 50;
constexpr auto kWaitingAfter = std::chrono::seconds(1);
constexpr int kDriverAttempts = 6;
// Pseudo-terminal slaves have majors 136 to 143.
constexpr unsigned kFirstPtyMajor = 136;
constexpr unsigned kLastPtyMajor = 143;
constexpr std::size_t kMostHoldersNamed = 4;

// The driver's names for devices, so the host opens what the driver would: "COMn" is /dev/ttyS(n-1),
// an absolute path stays, any other name is under /dev/.
std::string DevicePath(std::string name) {
    if (name.rfind("\\\\.\\", 0) == 0) name = name.substr(4);
    if (name.size() > 3 && name.size() <= 6 && (name[0] == 'C' || name[0] == 'c') &&
        (name[1] == 'O' || name[1] == 'o') && (name[2] == 'M' || name[2] == 'm') &&
        name.find_first_not_of("0123456789", 3) == std::string::npos && name[3] != '0') {
        return "/dev/ttyS" + std::to_string(std::stoi(name.substr(3)) - 1);
    }
    return !name.empty() && name[0] == '/' ? name : "/dev/" + name;
}

std::string OwnerText(const struct stat& info) {
    const passwd* user = getpwuid(info.st_uid);
    const group* owners = getgrgid(info.st_gid);
    char mode[16];
    std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(info.st_mode & 0777));
    return "owner " + std::string(user != nullptr ? user->pw_name : std::to_string(info.st_uid)) + ", group " +
           std::string(owners != nullptr ? owners->gr_name : std::to_string(info.st_gid)) + ", mode " + mode;
}

std::string CurrentUser() {
    const passwd* user = getpwuid(geteuid());
    return user != nullptr ? user->pw_name : "uid " + std::to_string(geteuid());
}

bool IsPseudoTerminal(const struct stat& info) {
    return S_ISCHR(info.st_mode) && major(info.st_rdev) >= kFirstPtyMajor && major(info.st_rdev) <= kLastPtyMajor;
}

std::string ProcessName(const std::string& pid) {
    std::string name;
    if (std::FILE* comm = std::fopen(("/proc/" + pid + "/comm").c_str(), "r")) {
        char text[64] = {};
        if (std::fgets(text, sizeof text, comm) != nullptr) {
            name = text;
            if (!name.empty() && name.back() == '\n') name.pop_back();
        }
        std::fclose(comm);
    }
    return pid + (name.empty() ? "" : " (" + name + ")");
}

// The process holding a lock on the file `info` describes, from /proc/locks ("1: FLOCK ADVISORY
// WRITE 1234 00:19:8 0 EOF": the pid, then the file system's major and minor in hex and the inode).
std::string LockHolder(const struct stat& info) {
    std::FILE* locks = std::fopen("/proc/locks", "r");
    if (locks == nullptr) return {};
    char line[256];
    std::string holder;
    while (holder.empty() && std::fgets(line, sizeof line, locks) != nullptr) {
        char kind[16] = {};
        long pid = 0;
        unsigned fileSystemMajor = 0;
        unsigned fileSystemMinor = 0;
        unsigned long inode = 0;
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
    while (const dirent* process = readdir(processes)) {
        const std::string pid = process->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
        const std::string fdDirectory = "/proc/" + pid + "/fd";
        DIR* fds = opendir(fdDirectory.c_str());
        if (fds == nullptr) continue;
        bool holds = false;
        while (const dirent* fd = readdir(fds)) {
            const std::string link = fdDirectory + "/" + fd->d_name;
            const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
            if (length > 0 && std::string(target, static_cast<std::size_t>(length)) == path) {
                holds = true;
                break;
            }
        }
        closedir(fds);
        if (!holds || named == kMostHoldersNamed) continue;
        found += (found.empty() ? "" : ", ") + ProcessName(pid);
        ++named;
    }
    closedir(processes);
    return found;
}

tcflag_t SizeFlag(unsigned dataBits) {
    switch (dataBits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
    }
}

tcflag_t ParityFlags(unsigned parityCode) {
    switch (parityCode) {
    case 1: return PARENB | PARODD;
    case 2: return PARENB;
    case 3: return PARENB | CMSPAR | PARODD;
    case 4: return PARENB | CMSPAR;
    default: return 0;
    }
}

constexpr tcflag_t kLineFlags = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;

// Raw mode at `settings`, read back: an empty text when the device took everything, else what it refused.
std::string ApplySettings(int fd, const SerialParams& settings, bool pseudoTerminal) {
    termios2 wanted{};
    if (ioctl(fd, TCGETS2, &wanted) != 0) {
        return std::string("the device's settings cannot be read: ") + std::strerror(errno);
    }
    const unsigned dataBits = settings.DataBits & 0xFFU;
    const unsigned parityCode = settings.ParityCode & 0xFFU;
    const unsigned stopCode = settings.StopBitsCode & 0xFFU;
    tcflag_t cflag = wanted.c_cflag & ~(CBAUD | kLineFlags | CRTSCTS);
    cflag |= BOTHER | CREAD | CLOCAL | SizeFlag(dataBits) | ParityFlags(parityCode) | (stopCode != 0 ? CSTOPB : 0);
    wanted.c_cflag = cflag;
    wanted.c_iflag = 0;
    wanted.c_oflag = 0;
    wanted.c_lflag = 0;
    wanted.c_cc[VMIN] = 1;
    wanted.c_cc[VTIME] = 0;
    wanted.c_ispeed = settings.Baud;
    wanted.c_ospeed = settings.Baud;
    if (ioctl(fd, TCSETS2, &wanted) != 0) {
        return std::string("the device refused the settings: ") + std::strerror(errno);
    }
    termios2 applied{};
    if (ioctl(fd, TCGETS2, &applied) != 0) {
        return std::string("the device's settings cannot be read back: ") + std::strerror(errno);
    }
    const char* carries = pseudoTerminal ? " (pseudo-terminals carry parity none and 8 data bits only)" : "";
    std::string refused;
    if ((applied.c_cflag & (PARENB | PARODD | CMSPAR)) != (cflag & (PARENB | PARODD | CMSPAR))) {
        refused +=
            "parity " + std::string(client::NameForCode(client::kParityNames, static_cast<std::uint16_t>(parityCode)));
    }
    if ((applied.c_cflag & CSIZE) != (cflag & CSIZE)) {
        refused += (refused.empty() ? "" : ", ") + std::to_string(dataBits) + " data bits";
    }
    if ((applied.c_cflag & CSTOPB) != (cflag & CSTOPB)) {
        refused += (refused.empty() ? "" : ", ") +
                   std::string(client::NameForCode(client::kStopBitsNames, static_cast<std::uint16_t>(stopCode))) +
                   " stop bits";
    }
    if (applied.c_ospeed != settings.Baud) {
        refused += (refused.empty() ? "" : ", ") + std::to_string(settings.Baud) + " baud";
    }
    return refused.empty() ? refused : refused + carries;
}

bool MakeRaw(int fd) {
    termios2 settings{};
    if (ioctl(fd, TCGETS2, &settings) != 0) return false;
    settings.c_cflag = (settings.c_cflag & ~(CSIZE | PARENB | CSTOPB)) | CS8 | CREAD | CLOCAL;
    settings.c_iflag = 0;
    settings.c_oflag = 0;
    settings.c_lflag = 0;
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    return ioctl(fd, TCSETS2, &settings) == 0;
}

// Writes all of `bytes` to a non-blocking descriptor, waiting for room a bounded time.
bool WriteAll(int fd, const char* bytes, std::size_t count) {
    int waits = 0;
    while (count > 0) {
        const ssize_t put = write(fd, bytes, count);
        if (put > 0) {
            bytes += put;
            count -= static_cast<std::size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && errno != EAGAIN) return false;
        pollfd room{fd, POLLOUT, 0};
        if (++waits > 100 || poll(&room, 1, kRelayTickMs) < 0) return false;
    }
    return true;
}

} // namespace

class PortLine::Impl {
public:
    Impl(bool trace, bool showWaiting) : Trace(trace), ShowWaiting(showWaiting), Start(Clock::now()) {}

    ~Impl() { Shut(); }

    bool Prepare(const std::string& port, const SerialParams& settings, Diagnosis& problem) {
        Path = DevicePath(port);
        struct stat info {};
        if (stat(Path.c_str(), &info) != 0) {
            problem = {Cause::NoSuchDevice,
                       "no such device: " + Path + " does not exist" +
                           (errno == ENOENT ? "" : std::string(" (") + std::strerror(errno) + ")") +
                           "; is the adapter plugged in? (ls /dev/ttyS* /dev/ttyUSB* /dev/ttyACM*)"};
            return false;
        }
        PseudoTerminal = IsPseudoTerminal(info);
        Device = open(Path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (Device < 0) {
            problem = OpenFailure(errno, info);
            return false;
        }
        if (isatty(Device) != 1) {
            problem = {Cause::PortNotOpened, "the port did not open: " + Path + " is not a serial device"};
            return false;
        }
        // The same claim the driver makes on a port it opens: other programs, and other opens through
        // the driver, are kept out while the host works.
        if (ioctl(Device, TIOCEXCL) != 0 || flock(Device, LOCK_EX | LOCK_NB) != 0) {
            problem = InUse();
            return false;
        }
        if (!ChangeSettings(settings, problem)) return false;
        if (!OpenPseudoTerminal(problem)) return false;
        if (pipe2(Wake, O_CLOEXEC | O_NONBLOCK) != 0) {
            problem = {Cause::PortNotOpened, std::string("the relay did not start: ") + std::strerror(errno)};
            return false;
        }
        Relay = std::thread([this] { RunRelay(); });
        return true;
    }

    bool ChangeSettings(const SerialParams& settings, Diagnosis& problem) {
        const std::string refused = ApplySettings(Device, settings, PseudoTerminal);
        if (!refused.empty()) {
            problem = {Cause::SettingsRefused,
                       "the device refused the line settings: " + Path + " does not take " + refused};
            return false;
        }
        Settings = settings;
        return true;
    }

    std::string DriverPortName() const { return SlaveName; }
    bool CarriesParity() const { return !PseudoTerminal; }

    // The pseudo-terminal carries the speed only; parity and data bits are the device's, set above.
    SerialParams DriverSettings() const { return SerialParams{Settings.Baud, 8, 0, 0}; }

    Diagnosis DiagnoseRefusedOpen() {
        return {Cause::PortNotOpened, "the port did not open: the driver refused its relay " + SlaveName + " for " +
                                          Path + " (" + client::LineSummary(DriverSettings()) + ")"};
    }

    void BeginCall(const std::string& what, std::uint32_t timeoutMs) {
        std::lock_guard<std::mutex> lock(Guard);
        Received.clear();
        AttemptReceived = false;
        CallStopped = false;
        CallHungUp = HungUp;
        LastSent.clear();
        SentAttempts = 0;
        SentInCall = false;
        ReceivedSinceSend = true;
        TimeoutMs = timeoutMs;
        CallStart = Clock::now();
        WaitingShown = 0;
        InCall = true;
        if (Trace) NoteLocked("call: " + what);
    }

    void EndCall(CallEvidence& evidence) {
        std::lock_guard<std::mutex> lock(Guard);
        FlushLocked(Outbound);
        FlushLocked(Inbound);
        if (Trace && SentInCall && !ReceivedSinceSend && !CallStopped && !CallHungUp) {
            NoteLocked("no reply within " + std::to_string(TimeoutMs) + " ms");
        }
        InCall = false;
        if (WaitingShown != 0) {
            std::fputs("\r\033[K", stderr);
            std::fflush(stderr);
        }
        evidence.LineSeen = true;
        evidence.ReceivedBytes = Received;
        evidence.NothingSent = !SentInCall;
        evidence.HungUp = CallHungUp;
        evidence.Stopped = CallStopped;
    }

    void TraceNote(const std::string& text) {
        std::lock_guard<std::mutex> lock(Guard);
        if (Trace) NoteLocked(text);
    }

private:
    struct PendingLine {
        const char* Direction;
        char End;
        std::string Bytes;
        double FirstSeconds = 0;
    };

    Diagnosis OpenFailure(int error, const struct stat& info) {
        if (error == EACCES || error == EPERM) {
            return {Cause::PermissionDenied, "permission denied: " + Path + " (" + OwnerText(info) +
                                                 ") cannot be opened for reading and "
                                                 "writing by " +
                                                 CurrentUser() +
                                                 "; the user needs access to the device, on Debian through the "
                                                 "group that owns serial ports (sudo adduser " +
                                                 CurrentUser() + " dialout, then log in again)"};
        }
        if (error == EBUSY) return InUse();
        if (error == ENXIO || error == ENODEV || error == ENOENT) {
            return {Cause::NoSuchDevice,
                    "no such device: " + Path + " has no device behind it (" + std::strerror(error) + ")"};
        }
        return {Cause::PortNotOpened, "the port did not open: " + Path + ": " + std::strerror(error)};
    }

    // The lock names its holder; a device kept exclusive by other means names everyone who has it open.
    Diagnosis InUse() {
        struct stat info {};
        const std::string holder = stat(Path.c_str(), &info) == 0 ? LockHolder(info) : std::string();
        const std::string holders = holder.empty() ? Holders(Path) : std::string();
        return {Cause::PortInUse, "the port is in use by another program: " + Path + " is held exclusively" +
                                      (!holder.empty()   ? " by process " + holder
                                       : holders.empty() ? std::string()
                                                         : " (open in process " + holders + ")") +
                                      "; close that program (or its terminal session) first"};
    }

    bool OpenPseudoTerminal(Diagnosis& problem) {
        Master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (Master < 0 || grantpt(Master) != 0 || unlockpt(Master) != 0 || ptsname_r(Master, name, sizeof name) != 0) {
            problem = {Cause::PortNotOpened,
                       std::string("the relay's pseudo-terminal did not open: ") + std::strerror(errno)};
            return false;
        }
        // Keeping a descriptor of the slave lets the driver close and reopen it without a hang-up.
        Slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (Slave < 0 || !MakeRaw(Slave) || fcntl(Master, F_SETFL, fcntl(Master, F_GETFL) | O_NONBLOCK) != 0) {
            problem = {Cause::PortNotOpened,
                       std::string("the relay's pseudo-terminal did not open: ") + std::strerror(errno)};
            return false;
        }
        SlaveName = std::string(name).substr(5); // "pts/N": the driver looks it up under /dev
        return true;
    }

    double Seconds() const { return std::chrono::duration<double>(Clock::now() - Start).count(); }

    void NoteLocked(const std::string& text) {
        ClearWaitingLocked();
        std::fprintf(stderr, "trace %.6f -- %s\n", Seconds(), text.c_str());
        std::fflush(stderr);
    }

    void ClearWaitingLocked() {
        if (WaitingShown != 0) {
            std::fputs("\r\033[K", stderr);
            WaitingShown = 0;
        }
    }

    void FlushLocked(PendingLine& line) {
        if (line.Bytes.empty()) return;
        std::string note;
        if (&line == &Outbound) {
            SentAttempts = line.Bytes == LastSent ? SentAttempts + 1 : 1;
            if (SentAttempts > 1) note = " (attempt " + std::to_string(SentAttempts) + ")";
            LastSent = line.Bytes;
            ReceivedSinceSend = false;
        }
        if (Trace) {
            ClearWaitingLocked();
            std::fprintf(stderr, "trace %.6f %s \"%s\"%s\n", line.FirstSeconds, line.Direction,
                         toolscommon::EscapeBytes(line.Bytes).c_str(), note.c_str());
            std::fflush(stderr);
        }
        line.Bytes.clear();
    }

    void Take(PendingLine& line, PendingLine& other, const char* bytes, std::size_t count) {
        std::lock_guard<std::mutex> lock(Guard);
        FlushLocked(other);
        if (&line == &Outbound && !ReceivedSinceSend && !LastSent.empty() && InCall && Trace) {
            NoteLocked("no reply within " + std::to_string(TimeoutMs) + " ms");
        }
        if (&line == &Outbound) {
            SentInCall = true;
            AttemptReceived = false;
        }
        if (&line == &Inbound) {
            // The latest attempt that received anything is the one shown in a diagnosis.
            if (!AttemptReceived) {
                Received.clear();
                AttemptReceived = true;
            }
            Received.append(bytes, count);
            ReceivedSinceSend = true;
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (line.Bytes.empty()) line.FirstSeconds = Seconds();
            line.Bytes += bytes[i];
            if (bytes[i] == line.End) FlushLocked(line);
        }
    }

    // Closing the master makes every read of the driver's side fail at once, so a call in progress
    // ends now instead of after its remaining attempts.
    void HangUpDriverSide() {
        if (Master >= 0) {
            close(Master);
            Master = -1;
        }
    }

    void Tick() {
        std::lock_guard<std::mutex> lock(Guard);
        if (InCall && StopRequest::Requested() && !CallStopped) {
            CallStopped = true;
            HangUpDriverSide();
        }
        if (!InCall || !ShowWaiting || Trace) return;
        const auto waited = Clock::now() - CallStart;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
        if (waited >= kWaitingAfter && seconds != WaitingShown) {
            std::fprintf(stderr, "\r\033[Kwaiting for the controller: %lld s (up to %d attempts of %u ms)",
                         static_cast<long long>(seconds), kDriverAttempts, TimeoutMs);
            std::fflush(stderr);
            WaitingShown = seconds;
        }
    }

    void RunRelay() {
        char chunk[kRelayChunk];
        while (!Quit) {
            pollfd fds[3] = {{Master, POLLIN, 0}, {HungUp ? -1 : Device, POLLIN, 0}, {Wake[0], POLLIN, 0}};
            const int ready = poll(fds, 3, kRelayTickMs);
            Tick();
            if (ready <= 0) continue;
            if ((fds[0].revents & POLLIN) != 0) {
                const ssize_t count = read(Master, chunk, sizeof chunk);
                if (count > 0) {
                    Take(Outbound, Inbound, chunk, static_cast<std::size_t>(count));
                    WriteAll(Device, chunk, static_cast<std::size_t>(count));
                }
            }
            if (fds[1].revents != 0) {
                const ssize_t count = read(Device, chunk, sizeof chunk);
                if (count > 0) {
                    Take(Inbound, Outbound, chunk, static_cast<std::size_t>(count));
                    std::lock_guard<std::mutex> lock(Guard);
                    if (Master >= 0) WriteAll(Master, chunk, static_cast<std::size_t>(count));
                } else if (count == 0 || (errno != EAGAIN && errno != EINTR)) {
                    std::lock_guard<std::mutex> lock(Guard);
                    FlushLocked(Inbound);
                    HungUp = true;
                    CallHungUp = CallHungUp || InCall;
                    if (Trace) NoteLocked("the device hung up");
                    HangUpDriverSide();
                }
            }
        }
    }

    void Shut() {
        if (Relay.joinable()) {
            Quit = true;
            const char byte = 0;
            const ssize_t ignored = write(Wake[1], &byte, 1);
            static_cast<void>(ignored);
            Relay.join();
        }
        for (int* fd : {&Master, &Slave, &Device, &Wake[0], &Wake[1]}) {
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
        }
    }

    const bool Trace;
    const bool ShowWaiting;
    const Clock::time_point Start;
    std::string Path;
    std::string SlaveName;
    bool PseudoTerminal = false;
    SerialParams Settings{};
    int Device = -1;
    int Master = -1;
    int Slave = -1;
    int Wake[2] = {-1, -1};
    std::thread Relay;
    std::atomic<bool> Quit{false};

    std::mutex Guard; // everything below, shared with the relay thread
    PendingLine Outbound{"TX", kCarriageReturn, {}};
    PendingLine Inbound{"RX", kLineFeed, {}};
    std::string Received;
    std::string LastSent;
    int SentAttempts = 0;
    bool SentInCall = false;
    bool AttemptReceived = false;
    bool ReceivedSinceSend = true;
    bool InCall = false;
    bool CallStopped = false;
    bool CallHungUp = false;
    bool HungUp = false;
    std::uint32_t TimeoutMs = 0;
    Clock::time_point CallStart;
    long long WaitingShown = 0;
};

PortLine::PortLine(bool trace, bool showWaiting) : Line(std::make_unique<Impl>(trace, showWaiting)) {}

PortLine::~PortLine() = default;

bool PortLine::Prepare(const std::string& port, const SerialParams& settings, Diagnosis& problem) {
    return Line->Prepare(port, settings, problem);
}

bool PortLine::ChangeSettings(const SerialParams& settings, Diagnosis& problem) {
    return Line->ChangeSettings(settings, problem);
}

std::string PortLine::DriverPortName() const {
    return Line->DriverPortName();
}

SerialParams PortLine::DriverSettings() const {
    return Line->DriverSettings();
}

Diagnosis PortLine::DiagnoseRefusedOpen() {
    return Line->DiagnoseRefusedOpen();
}

void PortLine::BeginCall(const std::string& what, std::uint32_t timeoutMs) {
    Line->BeginCall(what, timeoutMs);
}

void PortLine::EndCall(const ChannelState&, CallEvidence& evidence) {
    Line->EndCall(evidence);
}

void PortLine::TraceNote(const std::string& text) {
    Line->TraceNote(text);
}

bool PortLine::CarriesParity() const {
    return Line->CarriesParity();
}

bool PortLine::SeesEachAttempt() {
    return true;
}

HelpWords PlatformHelp() {
    return {"a path such as /dev/ttyS0 or /dev/ttyUSB0, or a\n"
            "                             name under /dev (COM1 is /dev/ttyS0, as for the driver)\n",
            "the one built with\n"
            "                             this program, else DYXWNKV.so beside it)\n"};
}

bool StandardOutputIsTerminal() {
    return isatty(STDOUT_FILENO) == 1;
}

bool StandardErrorIsTerminal() {
    return isatty(STDERR_FILENO) == 1;
}

} // namespace host
