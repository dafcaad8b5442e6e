// The whole driver through DyxMain, over the Linux stand-in and a pseudo-terminal, against the
// controller simulator: every device family, the lifecycle, and each fault the simulator can play.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DriverChannel.h"
#include "DyxDriver.h"
#include "RunningSimulator.h"
#include "Tarnel.h"

namespace {

using toolstest::RunningSimulator;

constexpr std::uint32_t kShortTimeoutTenMs = 5;

std::string TranscriptPath() {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    return "/tmp/dyx-e2e-" + std::string(test->name()) + "-" + std::to_string(getpid()) + ".log";
}

// What the simulator received, in order, each line with its bytes escaped as the transcript writes them.
std::vector<std::string> ReceivedLines(const std::string& path) {
    std::ifstream transcript(path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(transcript, line)) {
        const std::size_t marker = line.find(" RX \"");
        if (marker == std::string::npos) continue;
        const std::size_t start = marker + 5;
        lines.push_back(line.substr(start, line.rfind('"') - start));
    }
    return lines;
}

// The open of `port` these tests make: enabled, with their read time-out and 8N1 at 9600 baud unless
// said otherwise (a pseudo-terminal carries no parity).
OpenParams PtyOpen(const std::string& port, std::uint32_t timeoutTenMs = kShortTimeoutTenMs,
                   SerialParams line = {9600, 8, 0, 0}) {
    OpenParams params{};
    std::strncpy(params.PortName, port.c_str(), sizeof params.PortName - 1);
    params.PortEnabled = 1;
    params.ReadTimeout = timeoutTenMs;
    params.SerialParams = line;
    return params;
}

// What a read leaves in `value` when the driver does not write it.
constexpr std::uint16_t kUntouchedValue = 0xBEEF;

// A read whose item record starts as kUntouchedValue, so that a read that wrote nothing shows.
std::uint32_t ReadItem(client::DriverChannel& channel, const std::string& address, std::uint32_t dataType,
                       std::uint16_t* value) {
    *value = kUntouchedValue;
    return channel.Read(address, dataType, *value);
}

// How long one exchange may take at most, as the public header states it: max(6A, 43T), one attempt A
// being 150 ms + 256[c] + T + 3T + 256c + 100 ms.
std::chrono::milliseconds ExchangeBound(std::uint32_t timeoutTenMs, double characterMs) {
    const double timeoutMs = timeoutTenMs * 10.0;
    const double attemptMs = 150 + 256 * std::ceil(characterMs) + 4 * timeoutMs + 256 * characterMs + 100;
    return std::chrono::milliseconds(static_cast<long>(std::max(6 * attemptMs, 43 * timeoutMs)));
}

// Waits, a bounded time, until the transcript at `path` holds `count` lines containing `text`.
bool TranscriptShows(const std::string& path, const std::string& text, std::chrono::seconds limit, int count = 1) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream transcript(path);
        std::string line;
        int seen = 0;
        while (std::getline(transcript, line)) {
            if (line.find(text) != std::string::npos) ++seen;
        }
        if (seen >= count) return true;
        usleep(20000);
    }
    return false;
}

// A relative name under /dev/, short enough for the 11 characters of a port name.
std::string PortNameOf(const std::string& devicePath) {
    return devicePath.substr(std::strlen("/dev/"));
}

class DriverEndToEndTest : public ::testing::Test {
protected:
    // The driver linked into this test, called as a host calls it, its state the size it reports.
    void SetUp() override { ASSERT_EQ(Channel.AllocateReportedState(), 0u); }

    // A transcript is kept only where it can explain a failure.
    void TearDown() override {
        Simulator.reset();
        if (!HasFailure() && !Transcript.empty()) std::remove(Transcript.c_str());
    }

    void Start(std::vector<std::string> arguments) {
        Transcript = TranscriptPath();
        std::remove(Transcript.c_str());
        arguments.insert(arguments.end(), {"--log", Transcript});
        Simulator = std::make_unique<RunningSimulator>(arguments);
        ASSERT_TRUE(Simulator->Ready());
        Port = PortNameOf(Simulator->DevicePath());
        ASSERT_LE(Port.size(), 11u);
    }

    std::vector<std::string> Received() {
        Simulator->Process().StopWith(SIGTERM);
        return ReceivedLines(Transcript);
    }

    std::unique_ptr<RunningSimulator> Simulator;
    std::string Transcript;
    std::string Port;
    client::DriverChannel Channel{&DyxMain};
};

struct FamilyCase {
    const char* Address;
    std::uint32_t DataType;
    std::uint16_t Initial;
    const char* ReadLine;
    std::uint16_t Written;
    const char* WriteLine; // null: the item cannot be written
};

const FamilyCase kFamilies[] = {
    {"DM$1234", 0, 42, "RD DM1234\\r", 65535, "WR DM1234 65535\\r"},
    {"TM$0012", 0, 7, "RD TM12\\r", 300, "WR TM12 00300\\r"},
    {"RD$00105", 6, 1, "RD 00105\\r", 0, "RS 00105\\r"},
    {"RD$00015", 6, 0, "RD 00015\\r", 1, "ST 00015\\r"},
    {"RTR0005", 0, 42, "RD T005\\r", 250, "WR T005 00250\\r"},
    {"RTP0005", 0, 100, "RD T005\\r", 120, "WS T005 00120\\r"},
    {"RT$00005", 6, 1, "RD T005\\r", 0, "RS T005\\r"},
    {"RCR0012", 0, 9, "RD C012\\r", 11, "WR C012 00011\\r"},
    {"RCP0012", 0, 50, "RD C012\\r", 60, "WS C012 00060\\r"},
    {"RC$00012", 6, 0, "RD C012\\r", 1, "ST C012\\r"},
    {"RHR0001", 0, 300, "RD CTH1\\r", 301, "WR CTH1 00301\\r"},
    {"RHP0001", 0, 400, "RD CTH1\\r", 0, nullptr},
    {"RH$00001", 6, 1, "RD CTH1\\r", 0, nullptr},
    {"RC10003", 0, 500, "RD CTC3\\r", 0, nullptr},
    {"RC20003", 0, 600, "RD CTC3\\r", 601, "WS CTC3 00601\\r"},
    {"RCC00003", 6, 1, "RD CTC3\\r", 0, "RS CTC3\\r"},
    {"AT00000", 0, 12, "RD AT\\r", 0, nullptr},
    {"AT10000", 0, 345, "RD AT\\r", 0, nullptr},
    {"M$$00000", 6, 0, "?M\\r", 1, "M1\\r"},
    {"ER$0000", 0, 3, "?E\\r", 0, nullptr},
    {"RK$0000", 0, 50, "?K\\r", 0, nullptr},
};

TEST_F(DriverEndToEndTest, EveryDeviceFamilyReadsWritesAndReadsBack) {
    Start({"--set", "DM1234=42",       "--set", "TM12=7",          "--set", "00105=1",        "--set", "T005=42",
           "--set", "T005.preset=100", "--set", "T005.contact=1",  "--set", "C012=9",         "--set", "C012.preset=50",
           "--set", "CTH1=300",        "--set", "CTH1.preset=400", "--set", "CTH1.contact=1", "--set", "CTC3=500",
           "--set", "CTC3.preset=600", "--set", "CTC3.contact=1",  "--set", "AT0=12",         "--set", "AT1=345",
           "--set", "MODE=0",          "--set", "ERROR=3",         "--set", "MODEL=50"});
    ASSERT_EQ(Channel.Open(PtyOpen(Port, 50)), 0u);
    ASSERT_EQ(Channel.OpenLink(), 0u);

    std::vector<std::string> expected = {"CR\\r"};
    for (const FamilyCase& c : kFamilies) {
        SCOPED_TRACE(c.Address);
        std::uint16_t value = 0;
        EXPECT_EQ(ReadItem(Channel, c.Address, c.DataType, &value), 0u);
        EXPECT_EQ(value, c.Initial);
        expected.push_back(c.ReadLine);
        if (c.WriteLine == nullptr) {
            EXPECT_EQ(Channel.Write(c.Address, c.DataType, 1), 1u);
            continue;
        }
        EXPECT_EQ(Channel.Write(c.Address, c.DataType, c.Written), 0u);
        EXPECT_EQ(ReadItem(Channel, c.Address, c.DataType, &value), 0u);
        EXPECT_EQ(value, c.Written);
        expected.insert(expected.end(), {c.WriteLine, c.ReadLine});
    }
    std::uint16_t value = 0;
    EXPECT_EQ(ReadItem(Channel, "ER$00000", 6, &value), 0u);
    EXPECT_EQ(ReadItem(Channel, "ER$0000", 0, &value), 0u);
    EXPECT_EQ(value, 0);
    expected.insert(expected.end(), {"ER\\r", "?E\\r"});
    EXPECT_EQ(Received(), expected);
}

TEST_F(DriverEndToEndTest, LinkComesUpOnTheFirstTransactionAfterOpen) {
    Start({"--set", "DM0001=5"});
    ASSERT_EQ(Channel.Open(PtyOpen(Port)), 0u);
    std::uint16_t value = 0;
    EXPECT_EQ(ReadItem(Channel, "DM$0001", 0, &value), 0u);
    EXPECT_EQ(value, 5);
    EXPECT_EQ(Channel.StateRecord()->LinkUp, 1);
    EXPECT_EQ(Received(), (std::vector<std::string>{"CR\\r", "RD DM0001\\r"}));
}

TEST_F(DriverEndToEndTest, LifecycleOverARealPort) {
    Start({"--set", "DM0001=5"});
    ASSERT_EQ(Channel.Open(PtyOpen(Port)), 0u);
    EXPECT_EQ(Channel.Open(PtyOpen(Port)), 2u) << "a second open of the same device";
    EXPECT_NE(Channel.StateRecord()->PortHandle, nullptr);

    EXPECT_EQ(Channel.Close(), 0u);
    EXPECT_EQ(Channel.StateRecord()->PortHandle, nullptr);
    EXPECT_EQ(Channel.Close(DYX_CLOSE_CHANNEL_12), 0u);
    EXPECT_EQ(Channel.Reopen(), 0u);
    EXPECT_EQ(Channel.Reopen(), 2u);

    ReconfigureParams same;
    std::memset(&same, 0, sizeof same);
    std::strncpy(same.PortName, Port.c_str(), sizeof same.PortName - 1);
    same.SerialParams = {19200, 8, 0, 0};
    EXPECT_EQ(Channel.Reconfigure(same), 2u);
    EXPECT_NE(Channel.StateRecord()->PortHandle, nullptr);

    ReconfigureParams absolute = same;
    std::strncpy(absolute.PortName, "/dev/null", sizeof absolute.PortName - 1);
    EXPECT_EQ(Channel.Reconfigure(absolute), 2u) << "/dev/null takes no line settings";
    EXPECT_EQ(Channel.StateRecord()->PortHandle, nullptr);
    EXPECT_EQ(Channel.Reconfigure(same), 0u);

    std::uint16_t value = 0;
    EXPECT_EQ(ReadItem(Channel, "DM$0001", 0, &value), 0u);
    EXPECT_EQ(value, 5);
}

TEST_F(DriverEndToEndTest, EvenParityIsRefusedOnAPseudoTerminal) {
    Start({});
    TarnelReset();
    EXPECT_EQ(Channel.Open(PtyOpen(Port, 5, {9600, 8, 0, 2})), 2u);
    ASSERT_EQ(TarnelMessageCount(), 1);
    EXPECT_EQ(std::string(TarnelMessageText(0)), "DYXKEYENCE KV Series : Fail to open " + Port);
}

TEST_F(DriverEndToEndTest, FailedOpenIsReportedOnceAndTheHostLivesOn) {
    TarnelReset();
    EXPECT_EQ(Channel.Open(PtyOpen("ttyNoSuch7")), 2u);
    ASSERT_EQ(TarnelMessageCount(), 1);
    EXPECT_EQ(TarnelMessageLevel(0), 32);
    EXPECT_STREQ(TarnelMessageText(0), "DYXKEYENCE KV Series : Fail to open ttyNoSuch7");
}

struct FaultCase {
    const char* Name;
    std::vector<std::string> Arguments;
    std::uint32_t Result;
    std::size_t ReadLines; // lines "RD DM0001" that reached the simulator
    std::uint16_t LinkUp;  // after the read
};

TEST_F(DriverEndToEndTest, FaultsGiveTheirResultsWithoutHanging) {
    // A command that got no answer (silence) or whose answer was cut (the purge drops the rest of a
    // long line) may still be answered later, as far as the driver can tell: the line is then out of
    // step, and LinkUp 0 sends the next item through the handshake first.
    const FaultCase cases[] = {
        {"silence", {"--faults-after", "1", "--silent-always"}, 2, 6, 0},
        {"two silences", {"--faults-after", "1", "--silent", "2"}, 0, 3, 0},
        {"wrong length", {"--faults-after", "1", "--wrong-length-always"}, 1, 1, 1},
        {"long line", {"--faults-after", "1", "--long-line-always"}, 2, 6, 0},
        {"long line once", {"--faults-after", "1", "--long-line", "1"}, 0, 2, 0},
        {"stray bytes in the reply", {"--faults-after", "1", "--stray-bytes-always"}, 1, 1, 1},
        {"reply without CR", {"--faults-after", "1", "--no-cr-always"}, 1, 1, 1},
        {"reply in slow pieces", {"--faults-after", "1", "--slow-pieces-always", "--piece-gap", "10"}, 0, 1, 1},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> arguments = {"--set", "DM0001=42"};
        arguments.insert(arguments.end(), c.Arguments.begin(), c.Arguments.end());
        Start(arguments);
        client::DriverChannel faulty(&DyxMain);
        ASSERT_EQ(faulty.AllocateReportedState(), 0u);
        ASSERT_EQ(faulty.Open(PtyOpen(Port, kShortTimeoutTenMs)), 0u);
        ASSERT_EQ(faulty.OpenLink(), 0u);
        std::uint16_t value = 0;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ReadItem(faulty, "DM$0001", 0, &value), c.Result);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(value, c.Result == 0 ? 42 : kUntouchedValue);
        EXPECT_EQ(faulty.StateRecord()->LinkUp, c.LinkUp);
        faulty.Close();
        const std::vector<std::string> lines = Received();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "RD DM0001\\r"), static_cast<long>(c.ReadLines));
    }
}

TEST_F(DriverEndToEndTest, LateLineIsPurgedBeforeTheNextCommand) {
    Start({"--set", "DM0001=42", "--set", "DM0002=7", "--faults-after", "1", "--late-line-always"});
    ASSERT_EQ(Channel.Open(PtyOpen(Port)), 0u);
    ASSERT_EQ(Channel.OpenLink(), 0u);
    std::uint16_t value = 0;
    EXPECT_EQ(ReadItem(Channel, "DM$0001", 0, &value), 0u);
    EXPECT_EQ(value, 42);
    EXPECT_EQ(ReadItem(Channel, "DM$0002", 0, &value), 0u);
    EXPECT_EQ(value, 7);
}

struct HandshakeFault {
    const char* Option;
    std::uint32_t Result;
    std::size_t Lines;
};

TEST_F(DriverEndToEndTest, HandshakeFaults) {
    const HandshakeFault cases[] = {
        {"--lone-lf-always", 2, 1}, {"--crlf-only-always", 2, 1}, {"--wrong-length-always", 2, 1},
        {"--no-cr-always", 2, 1},   {"--silent-always", 2, 6},
    };
    for (const HandshakeFault& c : cases) {
        SCOPED_TRACE(c.Option);
        Start({c.Option});
        client::DriverChannel faulty(&DyxMain);
        ASSERT_EQ(faulty.AllocateReportedState(), 0u);
        ASSERT_EQ(faulty.Open(PtyOpen(Port, kShortTimeoutTenMs)), 0u);
        EXPECT_EQ(faulty.OpenLink(), c.Result);
        EXPECT_EQ(faulty.StateRecord()->LinkUp, 0);
        faulty.Close();
        EXPECT_EQ(Received(), std::vector<std::string>(c.Lines, "CR\\r"));
    }
}

TEST_F(DriverEndToEndTest, HangUpMidLineFailsQuicklyAndStaysFailed) {
    Start({"--set", "DM0001=42", "--hang-up-at", "2"});
    ASSERT_EQ(Channel.Open(PtyOpen(Port, 100)), 0u);
    ASSERT_EQ(Channel.OpenLink(), 0u);
    std::uint16_t value = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadItem(Channel, "DM$0001", 0, &value), 2u);
    EXPECT_EQ(Channel.Write("DM$0001", 0, 1), 2u);
    // Six attempts of one-second reads would take six seconds; a hung-up line answers at once.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(value, kUntouchedValue);
    EXPECT_EQ(Channel.Close(), 0u);
}

// A controller that answers every command later than the read time-out, one command at a time: the
// driver takes the first answer (to its own command) and reads the answers to its other attempts before
// the call returns, so the next read, of another item, never takes one of them for its own.
TEST_F(DriverEndToEndTest, LateControllerNeverGivesAnotherItemsValue) {
    constexpr std::uint32_t kTimeoutTenMs = 4;
    const std::uint32_t latenessMs[] = {60, 140, 220}; // 1.5, 3.5 and 5.5 read time-outs
    for (std::uint32_t lateMs : latenessMs) {
        SCOPED_TRACE(lateMs);
        std::vector<std::string> arguments = {"--late", "12", "--late-ms", std::to_string(lateMs)};
        for (int i = 1; i <= 12; ++i) {
            arguments.insert(arguments.end(), {"--set", "DM" + std::string(i < 10 ? "000" : "00") + std::to_string(i) +
                                                            "=" + std::to_string(1000 + i)});
        }
        Start(arguments);
        client::DriverChannel late(&DyxMain);
        ASSERT_EQ(late.AllocateReportedState(), 0u);
        ASSERT_EQ(late.Open(PtyOpen(Port, kTimeoutTenMs)), 0u);
        // The link request and every read make at least two attempts while the answers are late, so the
        // twelve late answers are over by the end of these six reads.
        for (int i = 1; i <= 6; ++i) {
            SCOPED_TRACE(i);
            std::uint16_t value = 0;
            const std::uint32_t result = ReadItem(late, "DM$000" + std::to_string(i), 0, &value);
            EXPECT_NE(result, 1u);
            if (result == 0) {
                EXPECT_EQ(value, 1000 + i);
            }
        }
        for (int i = 10; i <= 12; ++i) {
            std::uint16_t value = 0;
            EXPECT_EQ(ReadItem(late, "DM$00" + std::to_string(i), 0, &value), 0u);
            EXPECT_EQ(value, 1000 + i);
        }
        late.Close();
        Simulator->Process().StopWith(SIGTERM);
    }
}

// At 9600 baud a stray line that follows the reply is still on the wire when the next command's purge
// runs; the next read takes it, refuses it, and must read its own answer before it returns.
TEST_F(DriverEndToEndTest, StrayLineAfterEachReplyNeverGivesAWrongValue) {
    Start({"--baud", "9600", "--set", "DM0001=42", "--set", "DM0002=7", "--faults-after", "1", "--late-line-always"});
    ASSERT_EQ(Channel.Open(PtyOpen(Port, 5)), 0u);
    ASSERT_EQ(Channel.OpenLink(), 0u);
    int done = 0;
    for (int i = 0; i < 200; ++i) {
        const bool first = i % 2 == 0;
        std::uint16_t value = 0;
        const std::uint32_t result = ReadItem(Channel, first ? "DM$0001" : "DM$0002", 0, &value);
        ASSERT_NE(result, 2u) << "read " << i;
        if (result == 0) {
            ASSERT_EQ(value, first ? 42 : 7) << "read " << i;
            ++done;
        }
    }
    EXPECT_GT(done, 0);
}

// A line that misbehaves within one call: the call ends within its bound with a failure, leaves the
// value alone, and once the line behaves again the next read is answered.
struct BoundedFaultCase {
    const char* Name;
    std::vector<std::string> Faults;
    std::uint32_t TimeoutTenMs;
    std::optional<std::uint32_t> ReadResult;  // nothing: any failure
    std::optional<std::uint32_t> WriteResult; // a write made during the fault, where one is
    const char* RecoveredText;                // in the transcript once the line behaves again
    int RecoveredCount;
    std::chrono::seconds RecoveredLimit;
};

TEST_F(DriverEndToEndTest, MisbehavingLineEndsEachCallWithinItsBound) {
    const BoundedFaultCase cases[] = {
        // A peer that trickles a long line just inside the read time-out held one attempt for 256
        // time-outs; now the attempt fails once the line falls behind the line's speed. The simulator
        // answers one command at a time: once it has trickled the whole line (6.4 s) it answers the five
        // commands that waited; the next call's purge drops those answers.
        {"trickling line",
         {"--long-line", "1", "--slow-pieces", "1", "--piece-gap", "20"},
         3,
         std::nullopt,
         std::nullopt,
         "TX \"00042\\r\\n\"",
         5,
         std::chrono::seconds(20)},
        // A controller that stops taking input: the host's write cannot drain, and now fails after its
        // bytes' time plus the read time-out instead of blocking for as long as the line is stuck.
        {"stuck write",
         {"--stuck-input", "1", "--stuck-ms", "5000"},
         5,
         2,
         2,
         "input flows again",
         1,
         std::chrono::seconds(10)},
    };
    const SerialParams line = {57600, 8, 0, 0};
    for (const BoundedFaultCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> arguments = {"--set", "DM0001=42", "--set", "DM0002=7", "--faults-after", "1"};
        arguments.insert(arguments.end(), c.Faults.begin(), c.Faults.end());
        Start(arguments);
        client::DriverChannel faulty(&DyxMain);
        ASSERT_EQ(faulty.AllocateReportedState(), 0u);
        ASSERT_EQ(faulty.Open(PtyOpen(Port, c.TimeoutTenMs, line)), 0u);
        ASSERT_EQ(faulty.OpenLink(), 0u);
        std::uint16_t value = 0;
        const auto start = std::chrono::steady_clock::now();
        const std::uint32_t result = ReadItem(faulty, "DM$0001", 0, &value);
        EXPECT_NE(result, 0u);
        if (c.ReadResult) {
            EXPECT_EQ(result, *c.ReadResult);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, ExchangeBound(c.TimeoutTenMs, 10 / 57.6));
        EXPECT_EQ(value, kUntouchedValue);
        if (c.WriteResult) {
            EXPECT_EQ(faulty.Write("DM$0002", 0, 9), *c.WriteResult);
        }
        ASSERT_TRUE(TranscriptShows(Transcript, c.RecoveredText, c.RecoveredLimit, c.RecoveredCount));
        EXPECT_EQ(ReadItem(faulty, "DM$0002", 0, &value), 0u);
        EXPECT_EQ(value, 7);
    }
}

// The values the out-of-step tests give their items: each read can tell whose answer it got.
const std::vector<std::string> kDistinctItems = {"--set", "DM0001=11111", "--set", "DM0002=22222"};

std::vector<std::string> WithDistinctItems(std::vector<std::string> arguments) {
    arguments.insert(arguments.end(), kDistinctItems.begin(), kDistinctItems.end());
    return arguments;
}

// Reads DM0001 and DM0002 in turn; fails the test on a result 0 with the other item's value. Returns
// the number of reads answered 0.
int ReadInTurn(client::DriverChannel& channel, int reads) {
    int done = 0;
    for (int i = 0; i < reads; ++i) {
        const bool first = i % 2 == 0;
        std::uint16_t value = 0;
        if (ReadItem(channel, first ? "DM$0001" : "DM$0002", 0, &value) != 0) continue;
        EXPECT_EQ(value, first ? 11111 : 22222) << "read " << i;
        ++done;
    }
    return done;
}

// A controller that answers 7 and 9 read time-outs late, one command at a time, later than any call
// waits: reads fail, none with result 0 carries the other item's value; once the controller is prompt
// again, every read is.
TEST_F(DriverEndToEndTest, ControllerLaterThanEveryWaitNeverGivesAnotherItemsValue) {
    constexpr std::uint32_t kTimeoutTenMs = 4;
    for (const std::uint32_t lateMs : {280u, 360u}) {
        SCOPED_TRACE(lateMs);
        Start(WithDistinctItems({"--late", "16", "--late-ms", std::to_string(lateMs)}));
        client::DriverChannel late(&DyxMain);
        ASSERT_EQ(late.AllocateReportedState(), 0u);
        ASSERT_EQ(late.Open(PtyOpen(Port, kTimeoutTenMs)), 0u);
        ReadInTurn(late, 6);
        // The late answers end with command 16; reads come back in step after them.
        ASSERT_TRUE(TranscriptShows(Transcript, "RX", std::chrono::seconds(20), 17));
        int calls = 0;
        while (ReadInTurn(late, 1) == 0 && ++calls < 10) {
        }
        EXPECT_LT(calls, 10) << "the reads never came back in step";
        EXPECT_EQ(ReadInTurn(late, 6), 6);
        late.Close();
        Simulator->Process().StopWith(SIGTERM);
    }
}

// A third of the replies up to 10 read time-outs late, 5 % of the commands lost: no read answered 0
// carries another item's value, and every write answered 0 was executed (the value reads back). The
// run goes on until three writes were answered 0, or 40 writes.
TEST_F(DriverEndToEndTest, LostCommandsAndRandomLatenessNeverGiveAWrongResultZero) {
    constexpr std::uint32_t kTimeoutTenMs = 3;
    Start(WithDistinctItems({"--faults-after", "1", "--late-random-ms", "300", "--late-percent", "33", "--lose-percent",
                             "5", "--seed", "7"}));
    ASSERT_EQ(Channel.Open(PtyOpen(Port, kTimeoutTenMs)), 0u);
    int writesDone = 0;
    int readsDone = 0;
    for (std::uint16_t value = 1; value <= 40 && writesDone < 3; ++value) {
        SCOPED_TRACE(value);
        readsDone += ReadInTurn(Channel, 2);
        if (Channel.Write("DM$0003", 0, value) != 0) continue;
        ++writesDone;
        for (int tries = 0; tries < 10; ++tries) {
            std::uint16_t readBack = 0;
            if (ReadItem(Channel, "DM$0003", 0, &readBack) != 0) continue;
            EXPECT_EQ(readBack, value) << "a write answered 0 was not executed";
            break;
        }
    }
    EXPECT_GT(readsDone, 0);
    EXPECT_GT(writesDone, 0);
}

// A peer that floods the line with reply-shaped lines at 20 KB/s: every call still ends within the
// bound the header states (two exchanges while LinkUp is 0).
TEST_F(DriverEndToEndTest, FloodEndsEveryCallWithinItsBound) {
    constexpr std::uint32_t kTimeoutTenMs = 5;
    Start(WithDistinctItems({"--flood", "20000"}));
    ASSERT_EQ(Channel.Open(PtyOpen(Port, kTimeoutTenMs)), 0u);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        std::uint16_t value = 0;
        const auto start = std::chrono::steady_clock::now();
        ReadItem(Channel, "DM$0001", 0, &value);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * ExchangeBound(kTimeoutTenMs, 10 / 9.6));
    }
}

// Every reply sent twice: the purge before the next command drops the copy that has arrived.
TEST_F(DriverEndToEndTest, RepeatedRepliesThatHaveArrivedArePurged) {
    Start(WithDistinctItems({"--faults-after", "1", "--repeat-percent", "100"}));
    ASSERT_EQ(Channel.Open(PtyOpen(Port)), 0u);
    ASSERT_EQ(Channel.OpenLink(), 0u);
    EXPECT_EQ(ReadInTurn(Channel, 10), 10);
    EXPECT_TRUE(TranscriptShows(Transcript, "repeated", std::chrono::seconds(1), 10));
}

} // namespace
