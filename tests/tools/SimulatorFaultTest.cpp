// Every fault switch of the simulator, seen from the line: which commands it hits and the exact
// bytes that come back instead of the normal reply.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "PtyClient.h"
#include "RunningSimulator.h"

namespace toolstest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The replies below give these values as five digits and CR LF, so 42 comes back as "00042\r\n".
const std::vector<std::string> kInitialValues = {"--set", "DM0001=42", "--set", "DM0002=7", "--set", "DM0003=99"};

// After a case, anything more that arrives within this time is a stray reply.
constexpr auto kQuietCheck = 100ms;

struct Step {
    const char* Command;
    // With an empty reply the silence is shown by the later steps and by the quiet check after the
    // case.
    std::string Reply; // exactly the bytes that come back; empty for none
};

struct FaultCase {
    const char* Name;
    std::vector<std::string> Arguments;
    std::vector<Step> Steps;
};

// 320 digits cycling 0 to 9, then CR LF: 322 bytes in all.
std::string LongLine() {
    std::string line;
    for (int i = 0; i < 320; ++i) {
        line += static_cast<char>('0' + i % 10);
    }
    return line + "\r\n";
}

// The length is given explicitly because the second byte is NUL, which would end a C string there.
const std::string kStray{"\xFF\x00#", 3};

// "faults start after the pass-through" lets the first CR through, silences the second and answers
// the third. In "silent commands are not executed" the dropped write leaves DM0001 at 42. "wrong
// length" gives a reply one character short, and "late line" sends an extra line after the reply.
const FaultCase kFaultCases[] = {
    {"silent for the first two",
     {"--silent", "2"},
     {{"RD DM0001", ""}, {"RD DM0002", ""}, {"RD DM0003", "00099\r\n"}, {"RD DM0001", "00042\r\n"}}},
    {"silent commands are not executed", {"--silent", "1"}, {{"WR DM0001 00005", ""}, {"RD DM0001", "00042\r\n"}}},
    {"silent always", {"--silent-always"}, {{"CR", ""}, {"RD DM0001", ""}, {"?M", ""}}},
    {"faults start after the pass-through",
     {"--faults-after", "1", "--silent", "1"},
     {{"CR", "CC\r\n"}, {"CR", ""}, {"CR", "CC\r\n"}}},
    {"wrong length once", {"--wrong-length", "1"}, {{"RD DM0001", "0004\r\n"}, {"RD DM0001", "00042\r\n"}}},
    {"wrong length always", {"--wrong-length-always"}, {{"CR", "C\r\n"}, {"WR DM0001 00001", "O\r\n"}, {"?M", "\r\n"}}},
    {"long line once", {"--long-line", "1"}, {{"RD DM0001", LongLine()}, {"RD DM0001", "00042\r\n"}}},
    {"lone LF once", {"--lone-lf", "1"}, {{"CR", "\n"}, {"CR", "CC\r\n"}}},
    {"lone LF always", {"--lone-lf-always"}, {{"CR", "\n"}, {"RD DM0001", "\n"}}},
    {"CR LF only for two", {"--crlf-only", "2"}, {{"CR", "\r\n"}, {"RD DM0001", "\r\n"}, {"CR", "CC\r\n"}}},
    {"no CR for two", {"--no-cr", "2"}, {{"RD DM0001", "00042\n"}, {"CR", "CC\n"}, {"CR", "CC\r\n"}}},
    {"stray bytes once", {"--stray-bytes", "1"}, {{"RD DM0001", kStray + "00042\r\n"}, {"RD DM0001", "00042\r\n"}}},
    {"late line once", {"--late-line", "1"}, {{"RD DM0001", "00042\r\n99999\r\n"}, {"RD DM0002", "00007\r\n"}}},
    {"slow pieces carry the whole reply",
     {"--slow-pieces-always", "--piece-gap", "1"},
     {{"RD DM0001", "00042\r\n"}, {"CR", "CC\r\n"}}},
    {"stray bytes and no CR together", {"--stray-bytes-always", "--no-cr-always"}, {{"CR", kStray + "CC\n"}}},
    {"wrong length after two",
     {"--faults-after", "2", "--wrong-length-always"},
     {{"CR", "CC\r\n"}, {"CR", "CC\r\n"}, {"CR", "C\r\n"}, {"CR", "C\r\n"}}},
};

// The initial values come first, so a case's own arguments follow them.
std::vector<std::string> WithInitialValues(const std::vector<std::string>& arguments) {
    std::vector<std::string> all = kInitialValues;
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
}

TEST(SimulatorFaultTest, EachFaultChangesExactlyTheRepliesItNames) {
    for (const FaultCase& c : kFaultCases) {
        SCOPED_TRACE(c.Name);
        RunningSimulator simulator(WithInitialValues(c.Arguments));
        ASSERT_TRUE(simulator.Ready());
        PtyClient client(simulator.DevicePath());
        ASSERT_TRUE(client.IsOpen());
        for (const Step& step : c.Steps) {
            SCOPED_TRACE(step.Command);
            client.Send(std::string(step.Command) + "\r");
            // Reads exactly the expected number of bytes, so an extra byte is caught only by the
            // quiet check after the steps.
            EXPECT_EQ(client.ReadBytes(step.Reply.size()), step.Reply);
        }
        // Any byte within kQuietCheck after the last step is a stray reply.
        EXPECT_EQ(client.ReadBytes(1, kQuietCheck), "");
    }
}

TEST(SimulatorFaultTest, SlowPiecesSpreadOnlyTheChosenRepliesOverTime) {
    constexpr int kGapMs = 40;
    RunningSimulator simulator(WithInitialValues({"--slow-pieces", "1", "--piece-gap", std::to_string(kGapMs)}));
    ASSERT_TRUE(simulator.Ready());
    PtyClient client(simulator.DevicePath());
    const Clock::time_point start = Clock::now();
    client.Send("RD DM0001\r");
    EXPECT_EQ(client.ReadBytes(7), "00042\r\n");
    const auto elapsed = Clock::now() - start;
    // Seven bytes leave with six gaps between them.
    EXPECT_GE(elapsed, std::chrono::milliseconds(6 * kGapMs));
    const std::size_t readsBefore = client.ReadCalls();
    client.Send("RD DM0001\r");
    EXPECT_EQ(client.ReadBytes(7), "00042\r\n");
    // A reply written whole lands whole in the device's input, so one read takes it.
    EXPECT_EQ(client.ReadCalls() - readsBefore, 1U) << "only the first reply was to come in pieces";
}

TEST(SimulatorFaultTest, LateRepliesComeLateOneAfterTheOther) {
    constexpr int kLateMs = 60;
    RunningSimulator simulator(WithInitialValues({"--late", "2", "--late-ms", std::to_string(kLateMs)}));
    ASSERT_TRUE(simulator.Ready());
    PtyClient client(simulator.DevicePath());
    const Clock::time_point start = Clock::now();
    // Both commands go in one write, so the timing shows the simulator serving one command at a
    // time.
    client.Send("RD DM0001\rRD DM0002\r");
    EXPECT_EQ(client.ReadBytes(7), "00042\r\n");
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(kLateMs));
    // One command at a time: the second waited for the first and is answered that late after it.
    EXPECT_EQ(client.ReadBytes(7), "00007\r\n");
    // Each is 60 ms late in turn, so the second reply arrives no sooner than 120 ms after the
    // start.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(2 * kLateMs));
    EXPECT_EQ(client.Exchange("RD DM0003"), "00099\r\n") << "only the first two are late";
}

// The hold starts with the command it hits: no reply, and the host's writes take nothing until the
// time is up; then what came before is dropped and the next command is answered.
TEST(SimulatorFaultTest, StuckInputHoldsTheHostsWritesThenServesAgain) {
    const std::string transcript = "/tmp/dyx-stuck-input-" + std::to_string(getpid()) + ".log";
    RunningSimulator simulator(WithInitialValues({"--stuck-input", "1", "--stuck-ms", "300", "--log", transcript}));
    ASSERT_TRUE(simulator.Ready());
    PtyClient client(simulator.DevicePath());
    client.Send("RD DM0001\r");
    std::string log;
    // The whole transcript is read again on each pass until the hold is logged or kReplyLimit
    // passes.
    for (const Clock::time_point limit = Clock::now() + kReplyLimit;
         log.find("input stuck") == std::string::npos && Clock::now() < limit;) {
        std::ifstream file(transcript);
        log.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    ASSERT_NE(log.find("input stuck for 300 ms"), std::string::npos);
    // Opened non-blocking so that a write the hold refuses returns -1 with EAGAIN instead of
    // blocking the test.
    const int device = open(simulator.DevicePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(device, 0);
    EXPECT_EQ(write(device, "x", 1), -1) << "a write went through the hold";
    EXPECT_EQ(errno, EAGAIN);
    close(device);
    // Once the hold is over the next command is answered, and the quiet check below shows the held
    // RD DM0001 got no reply.
    EXPECT_EQ(client.Exchange("RD DM0002"), "00007\r\n");
    EXPECT_EQ(client.ReadBytes(1, kQuietCheck), "") << "the held command was answered";
    std::remove(transcript.c_str());
}

TEST(SimulatorFaultTest, HangUpClosesTheLineMidReplyAndEndsTheSimulator) {
    RunningSimulator simulator(WithInitialValues({"--hang-up-at", "2"}));
    ASSERT_TRUE(simulator.Ready());
    PtyClient client(simulator.DevicePath());
    EXPECT_EQ(client.Exchange("CR"), "CC\r\n");
    client.Send("RD DM0001\r");
    // The hang-up comes at the second command, after "000" of "00042\r\n"; at most 100 bytes are
    // asked for so the read ends with what arrived.
    EXPECT_EQ(client.ReadBytes(100), "000");
    EXPECT_TRUE(client.HungUp());
    // The simulator ends by itself after the hang-up and must exit with status 0.
    const std::optional<int> status = simulator.Process().WaitForExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(ExitedWith(*status, 0));
}

} // namespace
} // namespace toolstest
