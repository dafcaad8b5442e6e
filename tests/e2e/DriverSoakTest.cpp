// A soak of the driver against simulated controllers that answer at random lateness, lose commands
// and (optionally) repeat replies, several channels at once: counts the reads answered 0 with another
// item's value and the writes answered 0 whose command the controller never executed.
// DYX_SOAK_SECONDS (default 6), DYX_SOAK_CHANNELS (default 2), DYX_SOAK_LATE_PERCENT (the replies that
// are 0 to 10 read time-outs late, default 25) and DYX_SOAK_REPEAT_PERCENT (default 0) change the run;
// with repeated replies it reports their effect instead of failing on it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DriverChannel.h"
#include "DyxDriver.h"
#include "RunningSimulator.h"

namespace {

using toolstest::RunningSimulator;

// Read time-out in tens of milliseconds, as the driver's ReadTimeout takes it: 5 gives the 50 ms
// that the report prints as T.
constexpr std::uint32_t kTimeoutTenMs = 5;
// Widest random lateness in milliseconds: 10 × 5 × 10 = 500 ms, that is ten read time-outs, so a
// late reply can arrive long after the driver gave up on it.
constexpr std::uint32_t kLateRandomMs = 10 * kTimeoutTenMs * 10;
// Percent of commands the simulator drops without executing or answering.
constexpr std::uint32_t kLosePercent = 5;
// Values preset in DM0001 and DM0002 and different from each other, so a read answered with the
// other item's reply shows up as a wrong value.
constexpr std::uint16_t kFirstValue = 11111;
constexpr std::uint16_t kSecondValue = 22222;
// Fewest reads and fewest writes answered 0 that goOn waits for before the run may end.
constexpr int kFewestResults = 3;
constexpr int kLongestOvertimeS = 60;

// Unset or empty variables give the fallback; any other text goes through strtoul, so text without
// leading digits gives 0.
unsigned EnvironmentNumber(const char* name, unsigned fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : fallback;
}

// Counters of one channel; the test adds them up over all channels, except LongestCallMs, which it
// takes as the maximum.
struct SoakCounts {
    int Reads = 0;
    int ReadsDone = 0;
    int WrongReads = 0;
    int Writes = 0;
    int WritesDone = 0;
    int WritesDoneNotExecuted = 0;
    std::uint32_t LongestCallMs = 0;
};

// The values of "WR DM0003 v" commands the controller executed: every one received and not lost.
std::set<unsigned> ExecutedWrites(const std::string& transcriptPath) {
    std::ifstream transcript(transcriptPath);
    std::set<unsigned> executed;
    std::string line;
    // A "WR DM0003" receive line is held as pending until the next line shows whether the
    // simulator dropped that command.
    unsigned pending = 0;
    bool havePending = false;
    const std::string marker = " RX \"WR DM0003 ";
    while (std::getline(transcript, line)) {
        // A following " -- command " note saying lost or ignored cancels the pending write, which
        // is then not counted as executed.
        if (havePending && line.find(" -- command ") != std::string::npos &&
            (line.find(" lost") != std::string::npos || line.find("ignored") != std::string::npos)) {
            havePending = false;
            continue;
        }
        // Any other following line confirms the pending write as executed.
        if (havePending) executed.insert(pending);
        havePending = false;
        const std::size_t at = line.find(marker);
        if (at == std::string::npos) continue;
        // strtoul stops at the first non-digit, so the closing quote or line end after the value
        // is ignored.
        pending = static_cast<unsigned>(std::strtoul(line.c_str() + at + marker.size(), nullptr, 10));
        havePending = true;
    }
    // A write on the last transcript line has no following note, so it counts as executed.
    if (havePending) executed.insert(pending);
    return executed;
}

// One channel for `seconds`: reads of two items in turn and a write of a new value after each pair.
SoakCounts SoakChannel(int channel, unsigned seconds, unsigned latePercent, unsigned repeatPercent) {
    // The path includes the process id and the channel, so channels running at once, and parallel
    // runs, each log to their own transcript.
    const std::string transcript = "/tmp/dyx-soak-" + std::to_string(getpid()) + "-" + std::to_string(channel) + ".log";
    // Each channel's seed is 100 plus its number, which gives every channel its own fault pattern
    // that repeats from run to run.
    RunningSimulator simulator({"--faults-after", "1", "--late-random-ms", std::to_string(kLateRandomMs),
                                "--late-percent", std::to_string(latePercent), "--lose-percent",
                                std::to_string(kLosePercent), "--repeat-percent", std::to_string(repeatPercent),
                                "--seed", std::to_string(100 + channel), "--set",
                                "DM0001=" + std::to_string(kFirstValue), "--set",
                                "DM0002=" + std::to_string(kSecondValue), "--log", transcript});
    SoakCounts counts;
    if (!simulator.Ready()) {
        ADD_FAILURE() << "simulator " << channel << " did not start";
        // With no simulator the counts stay zero and the channel adds nothing to the totals.
        return counts;
    }
    client::DriverChannel driver(&DyxMain);
    EXPECT_EQ(driver.AllocateReportedState(), 0u);
    OpenParams open{};
    // Strips "/dev/" so the port name is the rest of the device path. Copying at most size − 1
    // characters into the zero-initialised struct keeps it terminated.
    std::strncpy(open.PortName, simulator.DevicePath().c_str() + std::strlen("/dev/"), sizeof open.PortName - 1);
    open.PortEnabled = 1;
    open.ReadTimeout = kTimeoutTenMs;
    open.SerialParams = {9600, 8, 0, 0};
    EXPECT_EQ(driver.Open(open), 0u);
    // Values of writes answered 0; these are checked against the transcript after the run.
    std::set<unsigned> writtenDone;
    // The run lasts its time, and goes on (a minute at most) until reads and writes were answered 0 a
    // few times: the checks need some results to check, however slow the machine.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    const auto latest = end + std::chrono::seconds(kLongestOvertimeS);
    const auto goOn = [&] {
        const auto now = std::chrono::steady_clock::now();
        const bool enough = counts.ReadsDone >= kFewestResults && counts.WritesDone >= kFewestResults;
        return now < end || (!enough && now < latest);
    };
    // Steps cycle through read DM0001, read DM0002, then write the step number to DM0003 (step 5
    // writes 5). Distinct step values make each write recognisable in the transcript until the
    // 16-bit step wraps.
    for (std::uint16_t step = 0; goOn(); ++step) {
        const auto start = std::chrono::steady_clock::now();
        std::uint32_t result = 0;
        if (step % 3 == 2) {
            const auto value = static_cast<std::uint16_t>(step);
            ++counts.Writes;
            result = driver.Write("DM$0003", 0, value);
            if (result == 0) {
                ++counts.WritesDone;
                writtenDone.insert(value);
            }
        } else {
            const bool first = step % 3 == 0;
            std::uint16_t value = 0;
            ++counts.Reads;
            result = driver.Read(first ? "DM$0001" : "DM$0002", 0, value);
            if (result == 0) {
                ++counts.ReadsDone;
                if (value != (first ? kFirstValue : kSecondValue)) ++counts.WrongReads;
            }
        }
        // Times each driver call, lateness and retries included, for the longest call in the
        // report.
        const auto tookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        counts.LongestCallMs = std::max(counts.LongestCallMs, static_cast<std::uint32_t>(tookMs.count()));
    }
    // The simulator is stopped before its transcript is read, so the log is no longer being
    // written while it is parsed.
    driver.Close();
    simulator.Process().StopWith(SIGTERM);
    const std::set<unsigned> executed = ExecutedWrites(transcript);
    // A write answered 0 whose value the simulator never executed is the failure this test counts.
    for (const unsigned value : writtenDone) {
        if (executed.count(value) == 0) ++counts.WritesDoneNotExecuted;
    }
    std::remove(transcript.c_str());
    return counts;
}

TEST(DriverSoakTest, RandomLatenessLostCommandsNeverGiveAWrongResultZero) {
    const unsigned seconds = EnvironmentNumber("DYX_SOAK_SECONDS", 6);
    const unsigned channels = EnvironmentNumber("DYX_SOAK_CHANNELS", 2);
    const unsigned latePercent = EnvironmentNumber("DYX_SOAK_LATE_PERCENT", 25);
    const unsigned repeatPercent = EnvironmentNumber("DYX_SOAK_REPEAT_PERCENT", 0);
    // Sized before the threads start and written only at each thread's own index, so the threads
    // share no element and the vector never reallocates.
    std::vector<SoakCounts> counts(channels);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < channels; ++i) {
        threads.emplace_back([&counts, i, seconds, latePercent, repeatPercent] {
            counts[i] = SoakChannel(static_cast<int>(i), seconds, latePercent, repeatPercent);
        });
    }
    // All threads are joined before counts is read.
    for (std::thread& thread : threads) thread.join();
    SoakCounts total;
    for (const SoakCounts& c : counts) {
        total.Reads += c.Reads;
        total.ReadsDone += c.ReadsDone;
        total.WrongReads += c.WrongReads;
        total.Writes += c.Writes;
        total.WritesDone += c.WritesDone;
        total.WritesDoneNotExecuted += c.WritesDoneNotExecuted;
        total.LongestCallMs = std::max(total.LongestCallMs, c.LongestCallMs);
    }
    std::printf("soak: %u channels, %u s, T %u ms, %u %% of replies 0-%u ms late, %u %% lost, %u %% repeated\n"
                "  reads  %d, answered 0: %d, of which with another value: %d\n"
                "  writes %d, answered 0: %d, of which never executed: %d\n"
                "  longest call %u ms\n",
                channels, seconds, kTimeoutTenMs * 10, latePercent, kLateRandomMs, kLosePercent, repeatPercent,
                total.Reads, total.ReadsDone, total.WrongReads, total.Writes, total.WritesDone,
                total.WritesDoneNotExecuted, total.LongestCallMs);
    // At least one read and one write must succeed over all channels, or the zero checks below
    // would prove nothing.
    EXPECT_GT(total.ReadsDone, 0);
    EXPECT_GT(total.WritesDone, 0);
    // Repeated replies can pair a reply with the wrong request, so with repeats the numbers are
    // only reported.
    if (repeatPercent == 0) {
        EXPECT_EQ(total.WrongReads, 0);
        EXPECT_EQ(total.WritesDoneNotExecuted, 0);
    }
}

} // namespace
