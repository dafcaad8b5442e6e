// The Linux port line: the host opens the device and relays it to the driver through a
// pseudo-terminal pair on a thread of its own. The relay never changes the line: it holds bytes back
// while the other side cannot take them, and traces each byte when it is delivered.
#include "PortLine.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "DeviceNames.h"
#include "DriverChannel.h"
#include "LineTermios.h"
#include "OpenFailure.h"
#include "RelayTrace.h"
#include "StopRequest.h"

namespace host {
namespace {

using Clock = std::chrono::steady_clock;

// The most bytes the relay takes from one side before the other has taken them all.
constexpr std::size_t kRelayChunk = 512;
// The relay looks at stop requests and the waiting line this often, whatever the line does, so a
// stop ends a call within this time in every state of the line.
constexpr int kRelayTickMs = 50;
constexpr auto kWaitingAfter = std::chrono::seconds(1);

// Bytes taken from one side that the other has not taken yet.
struct HeldBytes {
    std::string Bytes;
    bool Holding = false; // the last write found no room: the side holds its input
    Clock::time_point HeldSince;
};

} // namespace

class PortLine::Impl {
public:
    Impl(bool trace, bool showWaiting)
        : Trace(trace), ShowWaiting(showWaiting), Start(Clock::now()), Calls(trace, [](const std::string& line) {
              std::fputs(line.c_str(), stderr);
              std::fflush(stderr);
          }) {}

    ~Impl() { Shut(); }

    bool Prepare(const std::string& port, const SerialParams& settings, Diagnosis& problem) {
        Port = port;
        Path = DevicePath(port);
        struct stat info {};
        if (stat(Path.c_str(), &info) != 0) {
            problem = MissingDevice(Path, errno);
            return false;
        }
        PseudoTerminal = IsPseudoTerminal(info);
        Device = open(Path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (Device < 0) {
            problem = OpenFailure(Path, errno, info);
            return false;
        }
        if (isatty(Device) != 1) {
            problem = {Cause::PortNotOpened, "the port did not open: " + Path + " is not a serial device"};
            return false;
        }
        // The same claim the driver makes on a port it opens: other programs, and other opens through
        // the driver, are kept out while the host works; it is given back when the line goes.
        if (!Claim.Claim(Device)) {
            problem = PortInUse(Path);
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

    // Everything of the old device and relay goes first, so that a device that comes back under the
    // same name is opened afresh and the driver is given a new relay.
    bool Reopen(Diagnosis& problem) {
        Shut();
        Quit = false;
        HungUp = false;
        ToDevice = HeldBytes{};
        {
            std::lock_guard<std::mutex> lock(Guard);
            ToDriver = HeldBytes{};
        }
        SlaveName.clear();
        const SerialParams settings = Settings;
        return Prepare(Port, settings, problem);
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
        CallStart = Clock::now();
        WaitingShown = 0;
        Calls.BeginCall(what, timeoutMs, HungUp, Seconds());
    }

    void EndCall(CallEvidence& evidence) {
        std::lock_guard<std::mutex> lock(Guard);
        ClearWaitingLocked();
        Calls.EndCall(Seconds(), evidence);
    }

    void TraceNote(const std::string& text) {
        std::lock_guard<std::mutex> lock(Guard);
        Calls.Note(text, Seconds());
    }

private:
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

    void ClearWaitingLocked() {
        if (WaitingShown != 0) {
            std::fputs("\r\033[K", stderr);
            std::fflush(stderr);
            WaitingShown = 0;
        }
    }

    // Closing the master makes every read of the driver's side fail at once, so a call in progress
    // ends now instead of after its remaining attempts. What the device sent for the driver goes.
    void HangUpDriverSideLocked() {
        if (Master >= 0) {
            close(Master);
            Master = -1;
        }
        ToDriver.Bytes.clear();
    }

    void Tick() {
        std::lock_guard<std::mutex> lock(Guard);
        if (Calls.InCall() && StopRequest::Requested() && !Calls.Stopped()) {
            Calls.Stop();
            HangUpDriverSideLocked();
        }
        if (!Calls.InCall() || !ShowWaiting || Trace) return;
        const auto waited = Clock::now() - CallStart;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
        if (waited >= kWaitingAfter && seconds != WaitingShown) {
            std::fprintf(stderr, "\r\033[Kwaiting for the controller: %lld s (up to %d attempts of %u ms)",
                         static_cast<long long>(seconds), client::kAttemptsPerExchange, Calls.CallTimeoutMs());
            std::fflush(stderr);
            WaitingShown = seconds;
        }
    }

    void DeviceHungUpLocked() {
        HungUp = true;
        Calls.HangUp(Seconds());
        HangUpDriverSideLocked();
        ToDevice.Bytes.clear();
    }

    // Reads what `fd` has into `held`, which is empty; false when the side has hung up.
    static bool TakeFrom(int fd, HeldBytes& held) {
        char chunk[kRelayChunk];
        const ssize_t count = read(fd, chunk, sizeof chunk);
        if (count > 0) {
            held.Bytes.assign(chunk, static_cast<std::size_t>(count));
            return true;
        }
        return count < 0 && (errno == EAGAIN || errno == EINTR);
    }

    // Writes what `held` has to `fd`, as much as it takes now; traces what it took. False when the
    // side has hung up.
    bool DeliverLocked(int fd, HeldBytes& held, RelayDirection direction) {
        while (!held.Bytes.empty()) {
            const ssize_t put = write(fd, held.Bytes.data(), held.Bytes.size());
            if (put > 0) {
                if (held.Holding) NoteHoldEndLocked(held, direction);
                Calls.Delivered(direction, std::string_view(held.Bytes).substr(0, static_cast<std::size_t>(put)),
                                Seconds());
                held.Bytes.erase(0, static_cast<std::size_t>(put));
                continue;
            }
            if (put < 0 && errno == EINTR) continue;
            if (put < 0 && errno != EAGAIN) return false;
            if (!held.Holding) {
                held.Holding = true;
                held.HeldSince = Clock::now();
                Calls.Note(std::string(direction == RelayDirection::ToDevice ? "the device" : "the driver") +
                               " takes no more bytes for now; holding " + std::to_string(held.Bytes.size()) +
                               " until it does",
                           Seconds());
            }
            return true;
        }
        return true;
    }

    void NoteHoldEndLocked(HeldBytes& held, RelayDirection direction) {
        held.Holding = false;
        const auto heldMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - held.HeldSince);
        Calls.Note(std::string(direction == RelayDirection::ToDevice ? "the device" : "the driver") +
                       " takes bytes again after " + std::to_string(heldMs.count()) + " ms",
                   Seconds());
    }

    // One side is read only while what was read from it before has all been delivered: a side that
    // cannot take more holds the other back, down to the driver's own writes, and no byte is dropped,
    // added or reordered.
    void RunRelay() {
        while (!Quit) {
            int master = -1;
            {
                std::lock_guard<std::mutex> lock(Guard);
                master = Master;
            }
            const int device = HungUp ? -1 : Device;
            pollfd fds[3] = {
                {master, static_cast<short>(ToDevice.Bytes.empty() ? POLLIN : 0), 0},
                {device, static_cast<short>(ToDriver.Bytes.empty() ? POLLIN : 0), 0},
                {Wake[0], POLLIN, 0},
            };
            if (!ToDriver.Bytes.empty()) fds[0].events |= POLLOUT;
            if (!ToDevice.Bytes.empty()) fds[1].events |= POLLOUT;
            const int ready = poll(fds, 3, kRelayTickMs);
            Tick();
            if (ready < 0) continue;
            std::lock_guard<std::mutex> lock(Guard);
            if (Master >= 0 && (fds[0].revents & POLLIN) != 0 && ToDevice.Bytes.empty()) {
                // A failed read of the master only means the driver has closed the slave for now.
                TakeFrom(Master, ToDevice);
            }
            if (!HungUp && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && ToDriver.Bytes.empty() &&
                !TakeFrom(Device, ToDriver)) {
                DeviceHungUpLocked();
            }
            if (!HungUp && !DeliverLocked(Device, ToDevice, RelayDirection::ToDevice)) DeviceHungUpLocked();
            if (Master >= 0 && !DeliverLocked(Master, ToDriver, RelayDirection::ToDriver)) {
                HangUpDriverSideLocked();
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
        Claim.Restore();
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
    std::string Port;
    std::string Path;
    std::string SlaveName;
    bool PseudoTerminal = false;
    SerialParams Settings{};
    int Device = -1;
    DeviceClaim Claim;
    int Slave = -1;
    int Wake[2] = {-1, -1};
    std::thread Relay;
    std::atomic<bool> Quit{false};
    // Only the relay thread touches these once it runs.
    HeldBytes ToDevice;
    std::atomic<bool> HungUp{false};

    std::mutex Guard; // everything below, shared between the relay thread and the calls
    int Master = -1;
    HeldBytes ToDriver;
    RelayTrace Calls;
    Clock::time_point CallStart;
    long long WaitingShown = 0;
};

PortLine::PortLine(bool trace, bool showWaiting) : Line(std::make_unique<Impl>(trace, showWaiting)) {}

PortLine::~PortLine() = default;

bool PortLine::Prepare(const std::string& port, const SerialParams& settings, Diagnosis& problem) {
    return Line->Prepare(port, settings, problem);
}

bool PortLine::Reopen(Diagnosis& problem) {
    return Line->Reopen(problem);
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

bool StandardOutputIsTerminal() {
    return isatty(STDOUT_FILENO) == 1;
}

bool StandardErrorIsTerminal() {
    return isatty(STDERR_FILENO) == 1;
}

std::string ParentProcessId() {
    return std::to_string(getppid());
}

} // namespace host
