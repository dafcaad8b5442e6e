// Serving loop of the simulator. One command is handled at a time, as a controller does: bytes that
// arrive meanwhile wait in the pseudo-terminal until the reply has left.
#include "LineServer.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <random>
#include <string>

#include "CommandInterpreter.h"
#include "LineSpeed.h"

namespace simulator {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kCarriageReturn = '\r';
constexpr char kLineFeed = '\n';
// A start bit, eight data bits, a parity bit and a stop bit.
constexpr unsigned kBitsPerCharacter = 11;
// Longer lines are still answered (with an error) but only this much of them is kept.
constexpr std::size_t kLongestCommandKept = 1024;
constexpr std::size_t kReadChunk = 512;
// With the host gone the master may report a hang-up until the device is opened again; waiting this
// long between looks keeps the loop from spinning.
constexpr auto kHangUpRecheck = std::chrono::milliseconds(50);
// Closing the master discards whatever the host has not read yet, so before hanging up mid-line the
// simulator waits until the partial line has left the device's input: seen there and then taken, or
// not seen at all within the settle time (taken before we looked). A host that is not reading holds
// the hang-up back no longer than the limit.
constexpr auto kPartialLinePoll = std::chrono::milliseconds(5);
constexpr auto kPartialLineSettle = std::chrono::milliseconds(50);
constexpr auto kPartialLineLimit = std::chrono::milliseconds(3000);
// How often a flood tops up what it has sent to what its rate allows.
constexpr int kFloodTickMs = 5;
constexpr std::uint32_t kPercent = 100;

// What handling some input came to: nothing while serving goes on, else the end of serving.
using Outcome = std::optional<ServeEnd>;

class Server {
public:
    Server(PseudoTerminal& terminal, ControllerMemory& memory, const ServeSettings& settings, Transcript& transcript,
           int stopFd, const Reappear& reappear)
        : Terminal(terminal), Memory(memory), Settings(settings), Log(transcript), StopFd(stopFd), Replace(reappear),
          Random(settings.Faults.Seed), Changing(settings.Changing), ServeStart(Clock::now()) {
        if (settings.Baud != 0) {
            CharacterTime = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(static_cast<double>(kBitsPerCharacter) / settings.Baud));
        }
    }

    ServeEnd Run() {
        const bool flooding = Settings.Faults.FloodBytesPerSecond > 0;
        if (flooding) {
            Log.Note("flooding the line with " + std::string(kFloodLine.substr(0, kFloodLine.size() - 2)) + " at " +
                     std::to_string(Settings.Faults.FloodBytesPerSecond) + " bytes/s");
        }
        for (;;) {
            pollfd fds[2] = {{Terminal.MasterFd(), POLLIN, 0}, {StopFd, POLLIN, 0}};
            if (poll(fds, 2, flooding ? kFloodTickMs : -1) < 0) {
                if (errno == EINTR) continue;
                return ServeEnd::Failed;
            }
            if (flooding) Flood();
            if (fds[1].revents != 0) return ServeEnd::Stopped;
            Outcome outcome;
            if ((fds[0].revents & POLLIN) != 0) {
                outcome = ReadCommands();
            } else if (fds[0].revents != 0) {
                outcome = WaitUntil(Clock::now() + kHangUpRecheck) ? Outcome() : ServeEnd::Stopped;
            }
            if (outcome) return *outcome;
        }
    }

private:
    Outcome ReadCommands() {
        char chunk[kReadChunk];
        const ssize_t count = read(Terminal.MasterFd(), chunk, sizeof chunk);
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN) return std::nullopt;
            if (errno == EIO) return WaitUntil(Clock::now() + kHangUpRecheck) ? Outcome() : ServeEnd::Stopped;
            return ServeEnd::Failed;
        }
        const Clock::time_point readTime = Clock::now();
        for (ssize_t i = 0; i < count; ++i) {
            const Clock::time_point arrival = Arrive(readTime);
            RawLine += chunk[i];
            if (chunk[i] == kCarriageReturn) {
                const Outcome outcome = HandleLine(arrival);
                Command.clear();
                RawLine.clear();
                if (outcome) return outcome;
                if (InputDropped) {
                    InputDropped = false;
                    return std::nullopt;
                }
            } else if (chunk[i] != kLineFeed && Command.size() < kLongestCommandKept) {
                Command += chunk[i];
            }
        }
        return std::nullopt;
    }

    // When a byte read at `readTime` has finished arriving on a line of the configured speed.
    Clock::time_point Arrive(Clock::time_point readTime) {
        if (CharacterTime == Clock::duration::zero()) return readTime;
        InboundFree = std::max(readTime, InboundFree) + CharacterTime;
        return InboundFree;
    }

    std::string AppliedFaults(std::uint32_t commandNumber) const {
        std::string names;
        for (const FaultOption& fault : kFaultOptions) {
            if (fault.Kind != FaultKind::Silent && Settings.Faults.Applies(fault.Kind, commandNumber)) {
                names += names.empty() ? "faults: " : ",";
                names += fault.Name;
            }
        }
        return names;
    }

    Outcome HandleLine(Clock::time_point arrival) {
        const std::uint32_t commandNumber = ++CommandCount;
        const bool hangUp = commandNumber == Settings.Faults.HangUpAt;
        Log.Record(arrival, "RX", RawLine);
        const RandomFaults drawn = DrawRandomFaults(commandNumber);
        if (!hangUp && drawn.Lost) {
            Log.Note("command " + std::to_string(commandNumber) + " lost");
            return std::nullopt;
        }
        if (!hangUp && Settings.Faults.Applies(FaultKind::Silent, commandNumber)) {
            Log.Note("command " + std::to_string(commandNumber) + " ignored (silent)");
            return std::nullopt;
        }
        if (!hangUp && Settings.Faults.Applies(FaultKind::StuckInput, commandNumber)) {
            return HoldLineStuck(commandNumber);
        }
        Clock::time_point replyTime = arrival + std::chrono::milliseconds(Settings.ReplyDelayMs);
        // A busy controller takes up one command at a time: the lateness counts from when it takes this
        // one up, after the reply before, even when both arrived together.
        if (Settings.Faults.Applies(FaultKind::Late, commandNumber)) {
            replyTime = std::max(replyTime, Clock::now()) + std::chrono::milliseconds(Settings.Faults.LateMs);
        }
        if (drawn.LateMs > 0) replyTime = std::max(replyTime, Clock::now()) + std::chrono::milliseconds(drawn.LateMs);
        if (!WaitUntil(replyTime)) return ServeEnd::Stopped;
        Changing.CatchUp(Memory, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - ServeStart));
        const std::string reply =
            InjectsErrorReply(Settings.Faults, commandNumber) ? std::string() : AnswerCommand(Memory, Command);
        ShapedReply shaped = ShapeReply(Settings.Faults, commandNumber, reply);
        AtHostSpeed(shaped);
        if (hangUp) {
            shaped.Bytes.resize(std::max<std::size_t>(1, shaped.Bytes.size() / 2));
            shaped.InPieces = false;
            Log.Record(Clock::now(), "TX", shaped.Bytes, "then hang-up");
            const Outcome sent = Send(shaped);
            if (sent) return sent;
            LetHostTakePartialLine();
            Terminal.CloseMaster();
            return ServeEnd::HungUp;
        }
        std::string faults = AppliedFaults(commandNumber);
        if (drawn.LateMs > 0) faults += (faults.empty() ? "faults: " : ",") + std::string("late-random");
        if (drawn.Repeated) {
            shaped.Bytes += shaped.Bytes;
            faults += (faults.empty() ? "faults: " : ",") + std::string("repeated");
        }
        Log.Record(Clock::now(), "TX", shaped.Bytes, faults);
        const Outcome sent = Send(shaped);
        if (sent || commandNumber != Settings.Faults.VanishAfter) return sent;
        return Vanish();
    }

    // The device goes away once the host has its reply, as an adapter pulled out after a transaction,
    // and a new one comes in its place. What the old device had sent the simulator goes with it.
    Outcome Vanish() {
        LetHostTakePartialLine();
        Log.Note("vanishing for " + std::to_string(Settings.Faults.VanishMs) + " ms");
        const Outcome end = Replace();
        InputDropped = true;
        return end;
    }

    struct RandomFaults {
        bool Lost = false;
        std::uint32_t LateMs = 0;
        bool Repeated = false;
    };

    // Four draws for every command, whatever they come to, so that a seed gives the same faults to
    // the same command numbers.
    RandomFaults DrawRandomFaults(std::uint32_t commandNumber) {
        const FaultPlan& plan = Settings.Faults;
        const std::uint32_t lose = Random() % kPercent;
        const std::uint32_t lateChance = Random() % kPercent;
        const std::uint32_t late = plan.LateRandomMs > 0 ? Random() % (plan.LateRandomMs + 1) : 0;
        const std::uint32_t repeat = Random() % kPercent;
        if (commandNumber <= plan.FaultsAfter) return {};
        return {lose < plan.LosePercent, lateChance < plan.LatePercent ? late : 0, repeat < plan.RepeatPercent};
    }

    // Sends the flood lines its rate allows by now; what the host has no room for is lost, as on a
    // line whose receiver overruns.
    void Flood() {
        const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - ServeStart);
        const std::uint64_t due =
            static_cast<std::uint64_t>(elapsed.count()) * Settings.Faults.FloodBytesPerSecond / 1000000;
        while (FloodBytes + kFloodLine.size() <= due) {
            FloodBytes += kFloodLine.size();
            if (write(Terminal.MasterFd(), kFloodLine.data(), kFloodLine.size()) < 0 && errno != EAGAIN) return;
        }
    }

    // A controller that stops taking input (flow control held against the host): the host's writes
    // block until the time is up; then whatever came in before is dropped, as a controller that
    // restarts its receiver does, and serving goes on.
    Outcome HoldLineStuck(std::uint32_t commandNumber) {
        const bool held = Terminal.HoldHostOutput(true);
        Log.Note("command " + std::to_string(commandNumber) + " ignored; input stuck for " +
                 std::to_string(Settings.Faults.StuckMs) + " ms" + (held ? "" : " (the device refused the hold)"));
        const bool waited = WaitUntil(Clock::now() + std::chrono::milliseconds(Settings.Faults.StuckMs));
        // Dropped while still held, so that nothing written at the moment of release is lost.
        const long dropped = Terminal.DropHostDirection();
        Terminal.HoldHostOutput(false);
        if (!waited) return ServeEnd::Stopped;
        Log.Note("input flows again; " + std::to_string(dropped) + " bytes dropped");
        InputDropped = true;
        return std::nullopt;
    }

    // A host that set the device to another speed than the simulator's own reads each reply as a
    // receiver at that speed would: the transcript keeps what was meant and notes what arrives.
    void AtHostSpeed(ShapedReply& shaped) {
        if (Settings.Baud == 0) return;
        const std::uint32_t hostBaud = DeviceBaud(Terminal.MasterFd());
        if (hostBaud == 0 || hostBaud == Settings.Baud) return;
        Log.Note("host at " + std::to_string(hostBaud) + " baud, line at " + std::to_string(Settings.Baud) +
                 ": the reply \"" + EscapeBytes(shaped.Bytes) + "\" arrives garbled");
        shaped.Bytes = ResampleAtRate(shaped.Bytes, Settings.Baud, hostBaud);
    }

    void LetHostTakePartialLine() {
        const Clock::time_point start = Clock::now();
        bool landed = false;
        while (Clock::now() - start < kPartialLineLimit) {
            if (!WaitUntil(Clock::now() + kPartialLinePoll)) return;
            const int pending = Terminal.PendingForHost();
            landed = landed || pending > 0;
            if (pending == 0 && (landed || Clock::now() - start >= kPartialLineSettle)) return;
        }
    }

    Outcome Send(const ShapedReply& shaped) {
        const bool paced = CharacterTime != Clock::duration::zero();
        if (!paced && !shaped.InPieces) return WriteAll(shaped.Bytes);
        Clock::time_point next = Clock::now();
        for (char byte : shaped.Bytes) {
            // On a paced line a byte reaches the host only once its own bits have crossed the line,
            // one character time after the line became free. Scheduling from the planned times, not
            // from when the write happened, keeps late wake-ups from adding up over a reply.
            if (paced) next = std::max(next, OutboundFree) + CharacterTime;
            if (!WaitUntil(next)) return ServeEnd::Stopped;
            const Outcome written = WriteAll(std::string(1, byte));
            if (written) return written;
            OutboundFree = next;
            if (shaped.InPieces) next = Clock::now() + std::chrono::milliseconds(Settings.Faults.PieceGapMs);
        }
        return std::nullopt;
    }

    Outcome WriteAll(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t count = write(Terminal.MasterFd(), bytes.data(), bytes.size());
            if (count > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(count));
                continue;
            }
            if (count < 0 && errno == EINTR) continue;
            if (count < 0 && errno != EAGAIN) return ServeEnd::Failed;
            // The host is not reading and the device's input is full: wait for room, stoppably.
            pollfd fds[2] = {{Terminal.MasterFd(), POLLOUT, 0}, {StopFd, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 && errno != EINTR) return ServeEnd::Failed;
            if (fds[1].revents != 0) return ServeEnd::Stopped;
        }
        return std::nullopt;
    }

    // Waits until `deadline`; false as soon as a stop is requested.
    bool WaitUntil(Clock::time_point deadline) const {
        for (;;) {
            const Clock::time_point now = Clock::now();
            const auto remaining = now < deadline ? deadline - now : Clock::duration::zero();
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(remaining);
            const timespec timeout{
                static_cast<time_t>(seconds.count()),
                static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(remaining - seconds).count())};
            pollfd stop{StopFd, POLLIN, 0};
            const int ready = ppoll(&stop, 1, &timeout, nullptr);
            if (ready > 0) return false;
            if (ready == 0 && Clock::now() >= deadline) return true;
        }
    }

    PseudoTerminal& Terminal;
    ControllerMemory& Memory;
    const ServeSettings& Settings;
    Transcript& Log;
    const int StopFd;
    const Reappear& Replace;
    Clock::duration CharacterTime = Clock::duration::zero();
    Clock::time_point InboundFree{};
    Clock::time_point OutboundFree{};
    std::uint32_t CommandCount = 0;
    std::mt19937 Random;
    std::uint64_t FloodBytes = 0;
    // The stuck-input fault dropped the input, the rest of the chunk being read included.
    bool InputDropped = false;
    ChangingItems Changing;
    const Clock::time_point ServeStart;
    std::string Command;
    std::string RawLine;
};

} // namespace

ServeEnd ServeLine(PseudoTerminal& terminal, ControllerMemory& memory, const ServeSettings& settings,
                   Transcript& transcript, int stopFd, const Reappear& reappear) {
    Server server(terminal, memory, settings, transcript, stopFd, reappear);
    return server.Run();
}

} // namespace simulator
