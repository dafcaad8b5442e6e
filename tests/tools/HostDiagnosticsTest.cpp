// dyx_host's diagnostics end to end, against the real simulator: every cause of a failure gives its
// own message and exit status, the trace matches the simulator's transcript, probe finds the line
// settings, watch draws its live table on a terminal and a Ctrl-C cuts a silent wait short.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "HostTestSupport.h"
#include "RunningSimulator.h"

namespace toolstest {
namespace {

// Plain runs the host as is; PortHeld has the test hold an exclusive flock on the device first;
// Unprivileged runs the host through setpriv as nobody.
enum class Setup { Plain, PortHeld, Unprivileged };

// ExitStatus is what the host must end with, and Message a piece of its standard error, after
// "DEVICE" is replaced.
struct CauseCase {
    const char* Name;
    std::vector<std::string> Simulator; // empty: no simulator, the port is --port as given
    std::vector<std::string> Command;   // "DEVICE" becomes the simulator's device
    Setup How;
    int ExitStatus;
    const char* Message;
};

// The silent case's "50 ms" comes from the --timeout 50 added to every command. In the E1 case the
// value 7 is sent zero-padded as "WR DM0100 00007". The baud-rate case runs the simulator at 19200
// while the host uses 9600. The cases with status 1 or 10 and up must also leave the simulator's
// transcript with no received line.
const CauseCase kCauseCases[] = {
    {"missing device",
     {},
     {"read", "DM$0100", "--port", "/dev/ttyNoSuchPort9"},
     Setup::Plain,
     10,
     "no such device: /dev/ttyNoSuchPort9 does not exist"},
    {"permission denied",
     {"--set", "DM0100=1"},
     {"read", "DM$0100", "--port", "DEVICE", "--parity", "none"},
     Setup::Unprivileged,
     11,
     "permission denied: DEVICE"},
    {"port in use",
     {"--set", "DM0100=1"},
     {"read", "DM$0100", "--port", "DEVICE", "--parity", "none"},
     Setup::PortHeld,
     12,
     "in use by another program: DEVICE is held exclusively by process"},
    {"refused settings",
     {"--set", "DM0100=1"},
     {"read", "DM$0100", "--port", "DEVICE", "--parity", "even"},
     Setup::Plain,
     13,
     "does not take parity even (pseudo-terminals carry parity none"},
    {"silent controller",
     {"--silent-always"},
     {"read", "DM$0100", "--port", "DEVICE", "--parity", "none"},
     Setup::Plain,
     2,
     "no reply from the controller to \"CR\": 6 attempts, each waiting 50 ms, at 9600 baud"},
    {"wrong-form reply",
     {"--set", "DM0100=1234", "--faults-after", "1", "--wrong-length-always"},
     {"read", "DM$0100", "--port", "DEVICE", "--parity", "none"},
     Setup::Plain,
     3,
     "the reply \"0123\\r\\n\" to \"RD DM0100\" does not have the form"},
    {"hang-up",
     {"--hang-up-at", "2"},
     {"read", "DM$0100", "--port", "DEVICE", "--parity", "none"},
     Setup::Plain,
     6,
     "the line hung up during the exchange to \"RD DM0100\""},
    {"E0",
     {"--faults-after", "1", "--reply-e0-always"},
     {"read", "DM$0100", "--port", "DEVICE", "--parity", "none"},
     Setup::Plain,
     4,
     "the controller answered E0 (command not accepted) to \"RD DM0100\""},
    {"E1",
     {"--faults-after", "1", "--reply-e1-always"},
     {"write", "DM$0100", "7", "--port", "DEVICE", "--parity", "none"},
     Setup::Plain,
     5,
     "the controller answered E1 (value or bit out of range) to \"WR DM0100 00007\""},
    {"baud-rate mismatch",
     {"--baud", "19200"},
     {"read", "DM$0100", "--port", "DEVICE", "--parity", "none"},
     Setup::Plain,
     7,
     "to \"CR\" is garbled: check that the baud rate and parity (9600 baud"},
    {"refused address",
     {"--set", "DM0100=1"},
     {"read", "DM$0100", "XX$0100", "--port", "DEVICE", "--parity", "none"},
     Setup::Plain,
     1,
     "XX$0100: the driver refused the address as a word (code 3); nothing was sent"},
};

// Replaces every "DEVICE" in `text` with the device path; a text without it comes back unchanged.
std::string Replaced(std::string text, const std::string& device) {
    for (std::size_t at = text.find("DEVICE"); at != std::string::npos; at = text.find("DEVICE", at)) {
        text.replace(at, 6, device);
    }
    return text;
}

TEST(HostDiagnosticsTest, EachCauseHasItsOwnMessageAndExitStatus) {
    // Statuses are recorded before any case is skipped, so a skipped case's status still counts
    // toward uniqueness.
    std::set<int> statuses;
    for (const CauseCase& c : kCauseCases) {
        SCOPED_TRACE(c.Name);
        EXPECT_TRUE(statuses.insert(c.ExitStatus).second) << "two causes share exit status " << c.ExitStatus;
        // setpriv can change user only for root; other users skip this case and say so on standard
        // output.
        if (c.How == Setup::Unprivileged && geteuid() != 0) {
            std::printf("skipping \"%s\": running as another user needs root\n", c.Name);
            continue;
        }
        const std::string transcript = TemporaryPath("cause.log");
        std::vector<std::string> simulatorArguments = c.Simulator;
        // --log is added to the arguments even for a case with none, but those arguments are used
        // only when the simulator is started.
        simulatorArguments.insert(simulatorArguments.end(), {"--log", transcript});
        std::unique_ptr<RunningSimulator> simulator;
        std::string device;
        // Only cases with simulator arguments start one; for the missing-device case `device`
        // stays empty and the port is given directly.
        if (!c.Simulator.empty()) {
            simulator = std::make_unique<RunningSimulator>(simulatorArguments);
            ASSERT_TRUE(simulator->Ready());
            device = simulator->DevicePath();
        }
        int held = -1;
        // LOCK_NB makes the lock fail at once instead of blocking. The host's message must then
        // name this test's own pid as the holder, as checked below.
        if (c.How == Setup::PortHeld) {
            held = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            ASSERT_GE(held, 0);
            ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
        }
        std::vector<std::string> command;
        // setpriv runs the rest of the command as nobody and nogroup with no supplementary groups,
        // so opening the device is refused.
        if (c.How == Setup::Unprivileged) {
            command = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
        }
        for (const std::string& argument : Host(c.Command)) {
            command.push_back(Replaced(argument, device));
        }
        // Keeps each silent attempt at 50 ms, so the no-reply case ends in about 6 × 50 ms.
        command.insert(command.end(), {"--timeout", "50"});
        const ProgramResult result = RunProgram(command);
        EXPECT_TRUE(result.Exited);
        EXPECT_EQ(result.ExitStatus, c.ExitStatus) << result.Err;
        const std::string message = Replaced(c.Message, device);
        EXPECT_NE(result.Err.find(message), std::string::npos) << "wanted: " << message << "\ngot: " << result.Err;
        if (c.How == Setup::PortHeld) {
            EXPECT_NE(result.Err.find("process " + std::to_string(getpid())), std::string::npos) << result.Err;
            close(held);
        }
        if (simulator != nullptr) {
            // StopWith waits for the simulator to end, so its transcript is read only after the
            // simulator has finished.
            simulator->Process().StopWith(SIGTERM);
            // Status 1 (a refused address) and 10 to 13 (the port not opened or its settings
            // refused) must end before any byte is sent; a " RX " line would show that the
            // simulator received one.
            if (c.ExitStatus == 1 || c.ExitStatus >= 10) {
                EXPECT_EQ(FileText(transcript).find(" RX "), std::string::npos) << "nothing may reach the controller:\n"
                                                                                << FileText(transcript);
            }
        }
        std::remove(transcript.c_str());
    }
}

// The direction and the quoted escaped bytes of each traced line, in order; `swapDirections` turns
// what the simulator received (RX) into what the host sent (TX), and back.
std::vector<std::pair<std::string, std::string>> Lines(const std::string& text, const std::string& prefix,
                                                       bool swapDirections) {
    std::vector<std::pair<std::string, std::string>> lines;
    for (const TracedLine& line : TracedLines(text, prefix)) {
        std::string direction = line.Direction;
        // The simulator logs what it received as RX; swapping makes that match the host's TX
        // lines, so the two traces compare directly.
        if (swapDirections) {
            direction = direction == "TX" ? "RX" : "TX";
        }
        lines.emplace_back(direction, "\"" + line.Bytes + "\"");
    }
    return lines;
}

// --faults-after 1 with --silent 1 lets the link request through and leaves the first read
// unanswered. The host must therefore send RD DM0100 twice, with only the second answered.
TEST(HostDiagnosticsTest, TraceShowsEveryAttemptAsTheSimulatorSawIt) {
    const std::string transcript = TemporaryPath("trace.log");
    RunningSimulator simulator({"--set", "DM0100=1234", "--faults-after", "1", "--silent", "1", "--log", transcript});
    ASSERT_TRUE(simulator.Ready());
    const ProgramResult result = RunProgram(
        Host({"read", "DM$0100", "--port", simulator.DevicePath(), "--parity", "none", "--timeout", "100", "--trace"}));
    ASSERT_EQ(result.ExitStatus, 0) << result.Err;
    EXPECT_EQ(result.Out, "DM$0100 = 1234\n") << "the trace stays off standard output";
    simulator.Process().StopWith(SIGTERM);

    // The host's trace lines are picked out of standard error by their "trace " prefix; the
    // transcript lines have none.
    const auto traced = Lines(result.Err, "trace ", false);
    const auto seen = Lines(FileText(transcript), "", true);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"TX", "\"CR\\r\""},        {"RX", "\"CC\\r\\n\""},    {"TX", "\"RD DM0100\\r\""},
        {"TX", "\"RD DM0100\\r\""}, {"RX", "\"01234\\r\\n\""},
    };
    EXPECT_EQ(seen, expected) << FileText(transcript);
    EXPECT_EQ(traced, seen) << result.Err;
    // The unanswered attempt must end with a time-out line naming the 100 ms given, and the resend
    // must be marked as attempt 2.
    EXPECT_NE(result.Err.find("-- no reply within 100 ms\n"), std::string::npos) << result.Err;
    EXPECT_NE(result.Err.find("TX \"RD DM0100\\r\" (attempt 2)\n"), std::string::npos) << result.Err;
    std::remove(transcript.c_str());
}

// The simulator listens at 19200 only. The host must report a garbled reply at 57600, find 19200,
// and then print the values of MODEL, MODE and ERROR set in the simulator.
TEST(HostDiagnosticsTest, ProbeFindsTheSpeedAndShowsModelModeAndErrorCode) {
    RunningSimulator simulator({"--baud", "19200", "--set", "MODEL=50", "--set", "MODE=1", "--set", "ERROR=3"});
    ASSERT_TRUE(simulator.Ready());
    const ProgramResult result = RunProgram(Host({"probe", "--port", simulator.DevicePath()}));
    EXPECT_EQ(result.ExitStatus, 0) << result.Err;
    EXPECT_EQ(result.Out, "controller found at 19200 baud, 8 data bits, parity none, 1 stop bit\n"
                          "model code: 50\nmode: 1\nerror code: 3\n");
    EXPECT_NE(result.Err.find("probe: 57600 baud, 8 data bits, parity none, 1 stop bit: the reply is garbled"),
              std::string::npos)
        << result.Err;
    EXPECT_NE(result.Err.find("pseudo-terminal, which carries parity none and 8 data bits only"), std::string::npos);
}

// A simulator that never answers makes every setting probe tried time out; the message gives their
// count, 4, and the 20 ms given. The exit status is 2, the same as the no-reply cause.
TEST(HostDiagnosticsTest, ProbeOfASilentLineSaysSoAfterEverySetting) {
    RunningSimulator simulator({"--silent-always"});
    ASSERT_TRUE(simulator.Ready());
    const ProgramResult result = RunProgram(Host({"probe", "--port", simulator.DevicePath(), "--timeout", "20"}));
    EXPECT_EQ(result.ExitStatus, 2) << result.Err;
    EXPECT_NE(result.Err.find("no answer at any setting tried (4, each with a 20 ms time-out)"), std::string::npos)
        << result.Err;
}

// Both runs end with status 2; only with --keep-going does the second address get tried and
// reported.
TEST(HostDiagnosticsTest, ReadStopsAtTheFirstLineFailureUnlessToldToKeepGoing) {
    for (bool keepGoing : {false, true}) {
        SCOPED_TRACE(keepGoing ? "--keep-going" : "plain");
        // The link request passes; every read after it goes unanswered.
        RunningSimulator simulator({"--set", "DM0100=5", "--faults-after", "1", "--silent-always"});
        ASSERT_TRUE(simulator.Ready());
        std::vector<std::string> read = {"read",     "DM$0100", "DM$0101",   "--port", simulator.DevicePath(),
                                         "--parity", "none",    "--timeout", "10"};
        if (keepGoing) {
            read.push_back("--keep-going");
        }
        const ProgramResult result = RunProgram(Host(read));
        EXPECT_EQ(result.ExitStatus, 2);
        EXPECT_NE(result.Err.find("DM$0100: no reply"), std::string::npos) << result.Err;
        EXPECT_EQ(result.Err.find("DM$0101: no reply") != std::string::npos, keepGoing) << result.Err;
    }
}

// Waiting for the traced CR proves the first 5 s attempt is under way before SIGINT arrives. The
// 5000 ms bound for StopWith is one attempt's time-out, far below the 30 s of the whole handshake.
TEST(HostDiagnosticsTest, CtrlCDuringASilentWaitEndsWatchWithinOneTimeOut) {
    RunningSimulator simulator({"--silent-always"});
    ASSERT_TRUE(simulator.Ready());
    // Each attempt waits 5 s, so the handshake alone would take 30 s.
    ChildProcess watch(Host(
        {"watch", "DM$0100", "--port", simulator.DevicePath(), "--parity", "none", "--timeout", "5000", "--trace"}));
    ASSERT_TRUE(watch.WaitForError("TX \"CR\\r\"")) << watch.ErrorOutput();
    const std::optional<int> status = watch.StopWith(SIGINT, std::chrono::milliseconds(5000));
    ASSERT_TRUE(status.has_value()) << "still waiting one time-out after Ctrl-C: " << watch.ErrorOutput();
    // 130 is the exit status the host uses when stopped by SIGINT.
    EXPECT_TRUE(ExitedWith(*status, 130)) << *status;
    EXPECT_NE(watch.ErrorOutput().find("stopping after the current call"), std::string::npos) << watch.ErrorOutput();
    EXPECT_NE(watch.ErrorOutput().find("stopped by the user"), std::string::npos) << watch.ErrorOutput();
}

// Milliseconds since the epoch of an ISO 8601 time with its offset ("2026-12-13T01:30:05.123+01:00");
// nothing when `text` is not exactly that.
std::optional<long long> EpochMsOf(const std::string& text) {
    // %n stores the number of characters consumed and is not counted in sscanf's result, so
    // exactly 10 conversions must succeed. The whole 29-character text must also be used up. The
    // offset is subtracted to get UTC: 01:30:05 at +01:00 is 00:30:05 UTC, 3600 s earlier.
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, milliseconds = 0;
    int offsetHours = 0, offsetMinutes = 0, length = 0;
    char sign = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c%2d:%2d%n", &year, &month, &day, &hour, &minute,
                    &second, &milliseconds, &sign, &offsetHours, &offsetMinutes, &length) != 10 ||
        static_cast<std::size_t>(length) != text.size() || text.size() != 29 || (sign != '+' && sign != '-')) {
        return std::nullopt;
    }
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    const long long offset = (offsetHours * 60LL + offsetMinutes) * 60 * (sign == '-' ? -1 : 1);
    // timegm reads the fields as UTC, so the only shift applied is the offset computed above.
    return (static_cast<long long>(timegm(&fields)) - offset) * 1000 + milliseconds;
}

// Uses the system clock, the same epoch as EpochMsOf, so the polled times can be bounded by before
// and after.
long long EpochMsNow() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Two polls 10 ms apart must each give a row whose wall-clock time lies between the test's own
// readings taken before and after, and never goes backwards.
TEST(HostDiagnosticsTest, WatchWritesCsvWithSecondsAndWallClockTime) {
    RunningSimulator simulator({"--set", "DM0100=7"});
    ASSERT_TRUE(simulator.Ready());
    const long long before = EpochMsNow();
    const ProgramResult result = RunProgram(Host({"watch", "DM$0100", "--port", simulator.DevicePath(), "--parity",
                                                  "none", "--csv", "--count", "2", "--interval", "10"}));
    const long long after = EpochMsNow();
    EXPECT_EQ(result.ExitStatus, 0) << result.Err;
    std::istringstream lines(result.Out);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "seconds,address,value,status,time");
    long long previous = before;
    for (int poll = 0; poll < 2; ++poll) {
        ASSERT_TRUE(std::getline(lines, line));
        // The time is the last field: an ISO 8601 time with an offset has no comma.
        const std::size_t timeAt = line.rfind(',') + 1;
        EXPECT_NE(line.find(",DM$0100,7,ok,"), std::string::npos) << line;
        double seconds = -1;
        EXPECT_EQ(std::sscanf(line.c_str(), "%lf,", &seconds), 1) << line;
        EXPECT_GE(seconds, 0.0) << line;
        const std::optional<long long> polled = EpochMsOf(line.substr(timeAt));
        ASSERT_TRUE(polled.has_value()) << "not ISO 8601 with an offset: " << line;
        EXPECT_GE(*polled, previous) << line;
        EXPECT_LE(*polled, after) << line;
        previous = *polled;
    }
    EXPECT_FALSE(std::getline(lines, line)) << line;
}

TEST(HostDiagnosticsTest, WatchReopensAPortThatWentAwayAndGoesOnPolling) {
    const std::string link = TemporaryPath("vanishing");
    // Command 1 is the link handshake, 2 to 4 the first three polls; after the reply to command 4 the
    // device and its link are gone for 2 s. The value counts up meanwhile.
    RunningSimulator simulator(
        {"--link", link, "--set", "DM0100=100", "--ramp", "DM0100:50", "--vanish-after", "4", "--vanish-ms", "2000"});
    ASSERT_TRUE(simulator.Ready());
    const auto started = std::chrono::steady_clock::now();
    const ProgramResult result = RunProgram(Host({"watch", "DM$0100", "--port", link, "--parity", "none", "--timeout",
                                                  "100", "--interval", "50", "--csv", "--count", "8"}));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result.ExitStatus, 0) << "the last poll decides: " << result.Err;
    std::istringstream lines(result.Out);
    std::string line;
    std::getline(lines, line);
    // Each poll's status and value, in order.
    std::vector<std::string> statuses;
    std::vector<unsigned> values;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::istringstream row(line);
        for (std::string field; std::getline(row, field, ',');) {
            fields.push_back(field);
        }
        ASSERT_EQ(fields.size(), 5U) << line;
        statuses.push_back(fields[3]);
        values.push_back(fields[2].empty() ? 0 : static_cast<unsigned>(std::stoul(fields[2])));
    }
    // Polls 1 to 3 are answered; poll 4 meets the vanished device and records the hang-up; polls 5
    // to 8 follow the reopen.
    const std::vector<std::string> expected = {"ok", "ok", "ok", "the line hung up", "ok", "ok", "ok", "ok"};
    EXPECT_EQ(statuses, expected) << result.Out;
    ASSERT_EQ(values.size(), 8U) << result.Out;
    // With a ramp of 50 on DM0100, a value after the 2 s gap must be above the last value before
    // it.
    EXPECT_GT(values[4], values[2]) << "values read after the reopen are new:\n" << result.Out;
    // The waits between tries double: 0.5 s after the hang-up, then 1 s while the device is
    // missing, until the port opens again.
    for (const char* state : {": port gone (the line hung up), reopening in 0.5 s\n",
                              ": port gone (no such device), reopening in 1 s\n", ": open again after "}) {
        EXPECT_NE(result.Err.find(link + state), std::string::npos) << "wanted: " << state << "\ngot:\n" << result.Err;
    }
    EXPECT_LT(took, std::chrono::seconds(15)) << "tries at 0.5, 1.5 and 3.5 s after the hang-up find it back";
}

TEST(HostDiagnosticsTest, CtrlCWhileAPortIsGoneEndsWatchAtOnce) {
    const std::string link = TemporaryPath("vanished");
    // The device is gone for a minute after the first poll; the test waits until the waits between
    // tries have grown to their longest.
    RunningSimulator simulator({"--link", link, "--vanish-after", "2", "--vanish-ms", "60000"});
    ASSERT_TRUE(simulator.Ready());
    ChildProcess watch(
        Host({"watch", "DM$0100", "--port", link, "--parity", "none", "--timeout", "100", "--interval", "50"}));
    std::optional<std::string> line;
    // Reads output lines until the wait between tries has grown to 4 s. If no line comes within
    // kStartLimit, ReadLine gives nothing, the loop ends and the assertion below stops the test.
    while ((line = watch.ReadLine()) &&
           line->find("port gone (no such device), reopening in 4 s") == std::string::npos) {
    }
    ASSERT_TRUE(line.has_value()) << watch.OutputSoFar() << watch.ErrorOutput();
    const auto interrupted = std::chrono::steady_clock::now();
    const std::optional<int> status = watch.StopWith(SIGINT, std::chrono::milliseconds(5000));
    ASSERT_TRUE(status.has_value()) << "still waiting for the port after Ctrl-C";
    EXPECT_LT(std::chrono::steady_clock::now() - interrupted, std::chrono::seconds(2))
        << "Ctrl-C must cut the 4 s wait short";
    // 6 is the hang-up cause's status from the table above, decided by the last poll, which found
    // the line hung up.
    EXPECT_TRUE(ExitedWith(*status, 6)) << "the last poll found the line hung up: " << *status;
    EXPECT_NE(watch.OutputSoFar().find("watch ended after 2 polls (stopped by signal)\n"), std::string::npos)
        << watch.OutputSoFar();
}

// tmux on a socket of this test's own; the server is ended through that socket.
class Tmux {
public:
    // The pid in the socket name keeps each test process on a tmux server of its own.
    Tmux() : Socket("dyx-watch-" + std::to_string(getpid())) {}
    // Ends the server, and with it any session still running, whatever way the test leaves.
    ~Tmux() { RunProgram({"tmux", "-L", Socket, "kill-server"}); }

    ProgramResult Run(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"tmux", "-L", Socket});
        return RunProgram(arguments);
    }

    // capture-pane -p prints the visible text of the "watch" session's pane on standard output.
    std::string Screen() { return Run({"capture-pane", "-p", "-t", "watch"}).Out; }

private:
    std::string Socket;
};

// The table's row for DM$0100 on the screen: value and changes, or nothing before it is drawn.
bool RowOf(const std::string& screen, unsigned& value, unsigned& changes, std::string& row) {
    // The header starts with "address", so the first "DM$0100 " on the screen begins the table
    // row.
    const std::size_t at = screen.find("DM$0100 ");
    if (at == std::string::npos) {
        return false;
    }
    row = screen.substr(at, screen.find('\n', at) - at);
    unsigned minimum = 0;
    unsigned maximum = 0;
    // Only a row with all four numbers (value, minimum, maximum and changes) counts as drawn.
    return std::sscanf(row.c_str(), "DM$0100 %u %u %u %u", &value, &minimum, &maximum, &changes) == 4;
}

TEST(HostDiagnosticsTest, WatchOnATerminalRedrawsALiveTableAsTheValueRamps) {
    RunningSimulator simulator({"--set", "DM0100=100", "--ramp", "DM0100:60"});
    ASSERT_TRUE(simulator.Ready());
    Tmux tmux;
    std::vector<std::string> start = {"new-session", "-d", "-s", "watch", "-x", "100", "-y", "12"};
    for (const std::string& argument :
         Host({"watch", "DM$0100", "--port", simulator.DevicePath(), "--parity", "none", "--interval", "50"})) {
        start.push_back(argument);
    }
    const ProgramResult started = tmux.Run(start);
    ASSERT_EQ(started.ExitStatus, 0) << "tmux (scripts/install-deps installs it): " << started.Err;

    // Bounded: the screen is read until the row has changed a few times, at most for kRunLimit / 10.
    std::string first;
    std::string screen;
    unsigned firstValue = 0;
    unsigned value = 0;
    unsigned changes = 0;
    std::string row;
    // kRunLimit / 10 is 6 s.
    const auto deadline = std::chrono::steady_clock::now() + kRunLimit / 10;
    while (std::chrono::steady_clock::now() < deadline) {
        screen = tmux.Screen();
        if (RowOf(screen, value, changes, row)) {
            // The first screen with a complete row is kept, so its value can be compared with the
            // last one.
            if (first.empty()) {
                first = screen;
                firstValue = value;
            } else if (changes >= 3) {
                break;
            }
        }
        // A poll with no descriptors just sleeps for 20 ms between screen reads.
        poll(nullptr, 0, 20);
    }
    ASSERT_FALSE(first.empty()) << "no table drawn:\n" << screen;
    EXPECT_GE(changes, 3U) << screen;
    EXPECT_GT(value, firstValue) << "first screen:\n" << first << "\nlast screen:\n" << screen;
    EXPECT_NE(screen.find("address     value    min    max  changes changed at  trend"), std::string::npos) << screen;
    EXPECT_NE(screen.find("watching " + simulator.DevicePath() + " every 50 ms, poll "), std::string::npos) << screen;
    // U+2588, the full block, must appear in the trend once the ramping value reaches the top of
    // its range.
    EXPECT_NE(row.find("\u2588"), std::string::npos) << "the trend reaches its top: " << row;
    // A second "DM$0100 " after the first would mean old rows stayed on screen instead of being
    // overwritten.
    EXPECT_EQ(screen.find("DM$0100 ", screen.find("DM$0100 ") + 1), std::string::npos)
        << "the table is redrawn in place, not scrolled:\n"
        << screen;
}

} // namespace
} // namespace toolstest

namespace toolstest {
namespace {

// Reads the tmux screen until `found` says yes, at most kRunLimit / 10; the last screen read.
template <typename Found> std::string ScreenWhen(Tmux& tmux, Found found) {
    // The screen is read in the loop condition, so the last one read is returned even when the
    // deadline passes first; the caller's checks then show it.
    std::string screen;
    const auto deadline = std::chrono::steady_clock::now() + kRunLimit / 10;
    while (std::chrono::steady_clock::now() < deadline && !found(screen = tmux.Screen())) {
        poll(nullptr, 0, 20);
    }
    return screen;
}

// --vanish-after 4 with 3000 ms: the device disappears after three polls, long enough for the 1 s
// retry message to be drawn.
TEST(HostDiagnosticsTest, WatchOnATerminalShowsThePortGoneAndThenPollsAgain) {
    const std::string link = TemporaryPath("vanishing-table");
    RunningSimulator simulator({"--link", link, "--set", "DM0100=42", "--vanish-after", "4", "--vanish-ms", "3000"});
    ASSERT_TRUE(simulator.Ready());
    Tmux tmux;
    std::vector<std::string> start = {"new-session", "-d", "-s", "watch", "-x", "120", "-y", "8"};
    for (const std::string& argument :
         Host({"watch", "DM$0100", "--port", link, "--parity", "none", "--timeout", "100", "--interval", "50"})) {
        start.push_back(argument);
    }
    ASSERT_EQ(tmux.Run(start).ExitStatus, 0);
    const std::string gone = ScreenWhen(tmux, [&](const std::string& screen) {
        return screen.find(link + ": port gone (no such device), reopening in 1 s; Ctrl-C stops\n") !=
               std::string::npos;
    });
    EXPECT_NE(gone.find(link + ": port gone (no such device), reopening in 1 s; Ctrl-C stops\n"), std::string::npos)
        << gone;
    // While the port is gone, the row keeps the last poll's failure in place of a value.
    EXPECT_NE(gone.find("the line hung up"), std::string::npos) << "the row says why it has no new value:\n" << gone;
    const std::string back = ScreenWhen(tmux, [&](const std::string& screen) {
        return screen.find("watching " + link + " every 50 ms") != std::string::npos &&
               screen.find("the line hung up") == std::string::npos;
    });
    EXPECT_NE(back.find("watching " + link + " every 50 ms"), std::string::npos) << back;
    EXPECT_EQ(back.find("port gone"), std::string::npos) << "the table is redrawn in place:\n" << back;
    EXPECT_EQ(back.find("the line hung up"), std::string::npos) << "a new value replaces the failure:\n" << back;
    // The value 42 appears right-aligned in its column, so the spaces are part of the expected
    // row.
    EXPECT_NE(back.find("DM$0100        42"), std::string::npos) << back;
}

// A silent simulator with a 5000 ms time-out keeps the read waiting long enough for the progress
// line to show at 1 s.
TEST(HostDiagnosticsTest, ASlowCallShowsTheWaitOnATerminalAndCtrlCEndsIt) {
    RunningSimulator simulator({"--silent-always"});
    ASSERT_TRUE(simulator.Ready());
    Tmux tmux;
    std::vector<std::string> start = {"new-session", "-d", "-s", "watch", "-x", "120", "-y", "6"};
    for (const std::string& argument :
         Host({"read", "DM$0100", "--port", simulator.DevicePath(), "--parity", "none", "--timeout", "5000"})) {
        start.push_back(argument);
    }
    ASSERT_EQ(tmux.Run(start).ExitStatus, 0);
    std::string screen;
    const auto deadline = std::chrono::steady_clock::now() + kRunLimit / 10;
    while (std::chrono::steady_clock::now() < deadline &&
           (screen = tmux.Screen()).find("waiting for the controller: 1 s") == std::string::npos) {
        poll(nullptr, 0, 20);
    }
    EXPECT_NE(screen.find("waiting for the controller: 1 s (up to 6 attempts of 5000 ms)"), std::string::npos)
        << screen;
    // send-keys C-c sends Ctrl-C to the program in the pane, as at a real terminal.
    ASSERT_EQ(tmux.Run({"send-keys", "-t", "watch", "C-c"}).ExitStatus, 0);
    // The program ends, and with it the session, well within the 5 s of the attempt in progress.
    const auto stopDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(5000);
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < stopDeadline) {
        // has-session fails once the session is gone, and the session ends when the read ends.
        ended = tmux.Run({"has-session", "-t", "watch"}).ExitStatus != 0;
        if (!ended) {
            poll(nullptr, 0, 20);
        }
    }
    EXPECT_TRUE(ended) << tmux.Screen();
}

} // namespace
} // namespace toolstest
