// Scenarios where answers come late or not at the line's pace: a controller answering later than the
// read time-out, a stray line behind every reply at 9600 baud, a line that trickles, and a controller
// that holds the host's output. No read may return another command's value with result 0, and every
// call ends within the bound the public header states.
#include <algorithm>
#include <cmath>
#include <fstream>

#include "Scenarios.h"

namespace winetest {
namespace {

constexpr std::uint32_t kLateTimeoutTenMs = 4;
constexpr std::uint32_t kStrayTimeoutTenMs = 5;
constexpr std::uint32_t kTrickleTimeoutTenMs = 3;
constexpr std::uint32_t kStuckTimeoutTenMs = 5;
constexpr int kStrayReads = 100;
// A line where one character takes 10 bits at 57600 baud, so that the stated bound is tight.
constexpr SerialParams kFastLine = {57600, 8, 0, 0};
constexpr double kFastCharacterMs = 10 / 57.6;
constexpr DWORD kWaitForControllerMs = 20000;
constexpr DWORD kPollMs = 20;

const ControllerProfile kLateController = {
    "late-answers", "--late 12 --late-ms 140 --set DM0001=1001 --set DM0002=1002 --set DM0003=1003 --set DM0004=1004 "
                    "--set DM0005=1005 --set DM0006=1006 --set DM0010=1010 --set DM0011=1011 --set DM0012=1012"};
const ControllerProfile kStrayController = {
    "stray-line-9600", "--baud 9600 --faults-after 1 --late-line-always --set DM0001=42 --set DM0002=7"};
const ControllerProfile kTrickleController = {
    "trickling-line", "--faults-after 1 --long-line 1 --slow-pieces 1 --piece-gap 20 --set DM0001=42 --set DM0002=7"};
// Answers 9 read time-outs late (T = 40 ms), one command at a time, for the first 16 commands.
const ControllerProfile kLaterThanWaitController = {"later-than-every-wait",
                                                    "--late 16 --late-ms 360 --set DM0001=11111 --set DM0002=22222"};
// A third of the answers up to 10 read time-outs late (T = 30 ms), 5 % of the commands lost.
const ControllerProfile kLossyController = {
    "lost-commands",
    "--faults-after 1 --late-random-ms 300 --late-percent 33 --lose-percent 5 --seed 7 --set DM0001=11111 "
    "--set DM0002=22222"};
constexpr std::uint32_t kLaterThanWaitTimeoutTenMs = 4;
constexpr std::uint32_t kLossyTimeoutTenMs = 3;
constexpr int kInStepReadsWanted = 6;
constexpr int kLossyWrites = 40;
constexpr int kLossyWritesWanted = 3;
constexpr int kReadTries = 10;
const ControllerProfile kStuckController = {
    "stuck-write", "--faults-after 1 --stuck-input 1 --stuck-ms 5000 --set DM0001=42 --set DM0002=7"};

// The bound on one exchange that the public header states: max(6A, 43T), with one attempt A being
// 150 ms + 256[c] + T + 3T + 256c + 100 ms.
DWORD ExchangeBoundMs(std::uint32_t timeoutTenMs, double characterMs) {
    const double timeoutMs = timeoutTenMs * 10.0;
    const double attemptMs = 150 + 256 * std::ceil(characterMs) + 4 * timeoutMs + 256 * characterMs + 100;
    return static_cast<DWORD>(std::max(6 * attemptMs, 43 * timeoutMs));
}

// Waits until the controller's transcript holds `count` lines containing `text`; false after a while.
bool WaitForTranscript(const ControllerPort& port, const std::string& text, int count) {
    const DWORD start = GetTickCount();
    for (;;) {
        std::ifstream file(port.TranscriptPath, std::ios::binary);
        std::string line;
        int seen = 0;
        while (std::getline(file, line)) {
            if (line.find(text) != std::string::npos) ++seen;
        }
        if (seen >= count) return true;
        if (GetTickCount() - start >= kWaitForControllerMs) return false;
        Sleep(kPollMs);
    }
}

// A read that must not return another item's value: 0 with the item's own value, or a failure.
void ExpectOwnValueOrFailure(Findings& found, const std::string& what, std::uint32_t result, std::uint16_t value,
                             std::uint16_t own, bool refusalAllowed) {
    if (result == DYX_DONE) {
        found.ExpectEqual(what + " value", value, own);
    } else if (!refusalAllowed) {
        found.ExpectEqual(what + " result", result, std::uint32_t{DYX_COMMUNICATION_FAILED});
    }
}

void RunLateAnswers(ScenarioContext& context, const void*) {
    Findings& found = context.Found;
    TestChannel channel(context.Driver, found);
    found.ExpectEqual("open result", channel.Open(context.Controller(kLateController.Name).PortName, kLateTimeoutTenMs),
                      std::uint32_t{DYX_DONE});
    // The link request and every read make at least two attempts while answers come 3.5 read time-outs
    // late, so the twelve late answers are over by the end of these reads.
    for (int i = 1; i <= 6; ++i) {
        const std::string address = "DM$000" + std::to_string(i);
        ItemValue item{};
        const std::uint32_t result = channel.Read(address.c_str(), DYX_WORD_ITEM, item);
        ExpectOwnValueOrFailure(found, address, result, item.Value, static_cast<std::uint16_t>(1000 + i), false);
    }
    for (int i = 10; i <= 12; ++i) {
        const std::string address = "DM$00" + std::to_string(i);
        ItemValue item{};
        found.ExpectEqual(address + " result", channel.Read(address.c_str(), DYX_WORD_ITEM, item),
                          std::uint32_t{DYX_DONE});
        found.ExpectEqual(address + " value", item.Value, 1000 + i);
    }
    channel.CheckGuard();
}

// Reads DM0001 and DM0002 in turn, `reads` times: a result 0 must carry the item's own value. Returns
// how many were answered 0.
int ReadInTurn(TestChannel& channel, Findings& found, int reads) {
    int done = 0;
    for (int i = 0; i < reads; ++i) {
        const bool first = i % 2 == 0;
        ItemValue item{};
        const std::uint32_t result = channel.Read(first ? "DM$0001" : "DM$0002", DYX_WORD_ITEM, item);
        ExpectOwnValueOrFailure(found, "read in turn", result, item.Value, first ? 11111 : 22222, true);
        if (result == DYX_DONE) ++done;
    }
    return done;
}

// Answers later than every wait: no result 0 with the other item's value, and reads in step again
// once the controller is prompt.
void RunLaterThanEveryWait(ScenarioContext& context, const void*) {
    Findings& found = context.Found;
    const ControllerPort& port = context.Controller(kLaterThanWaitController.Name);
    TestChannel channel(context.Driver, found);
    found.ExpectEqual("open result", channel.Open(port.PortName, kLaterThanWaitTimeoutTenMs), std::uint32_t{DYX_DONE});
    ReadInTurn(channel, found, kInStepReadsWanted);
    found.Expect(WaitForTranscript(port, "RX", 17), "the controller did not get past its late answers");
    int calls = 0;
    while (ReadInTurn(channel, found, 1) == 0 && ++calls < kReadTries) {
    }
    found.Expect(calls < kReadTries, "the reads never came back in step");
    found.ExpectEqual("reads in step", ReadInTurn(channel, found, kInStepReadsWanted), kInStepReadsWanted);
}

// Random lateness and lost commands: every write answered 0 was executed (its value reads back).
void RunLostCommands(ScenarioContext& context, const void*) {
    Findings& found = context.Found;
    TestChannel channel(context.Driver, found);
    found.ExpectEqual("open result",
                      channel.Open(context.Controller(kLossyController.Name).PortName, kLossyTimeoutTenMs),
                      std::uint32_t{DYX_DONE});
    int writesDone = 0;
    for (std::uint16_t value = 1; value <= kLossyWrites && writesDone < kLossyWritesWanted; ++value) {
        ReadInTurn(channel, found, 2);
        ItemValue item{};
        item.Value = value;
        if (channel.Write("DM$0003", DYX_WORD_ITEM, item) != DYX_DONE) continue;
        ++writesDone;
        ItemValue readBack{};
        for (int tries = 0; tries < kReadTries; ++tries) {
            if (channel.Read("DM$0003", DYX_WORD_ITEM, readBack) != DYX_DONE) continue;
            found.ExpectEqual("value read back after a write answered 0", readBack.Value, value);
            break;
        }
    }
    found.Expect(writesDone > 0, "no write was answered 0");
}

void RunStrayLines(ScenarioContext& context, const void*) {
    Findings& found = context.Found;
    TestChannel channel(context.Driver, found);
    found.ExpectEqual("open result",
                      channel.Open(context.Controller(kStrayController.Name).PortName, kStrayTimeoutTenMs),
                      std::uint32_t{DYX_DONE});
    found.ExpectEqual("handshake", channel.OpenLink(), std::uint32_t{DYX_DONE});
    int done = 0;
    for (int i = 0; i < kStrayReads && found.Empty(); ++i) {
        const bool first = i % 2 == 0;
        ItemValue item{};
        const std::uint32_t result = channel.Read(first ? "DM$0001" : "DM$0002", DYX_WORD_ITEM, item);
        const std::string what = "read " + std::to_string(i);
        found.Expect(result != DYX_COMMUNICATION_FAILED, what + " found no answer");
        ExpectOwnValueOrFailure(found, what, result, item.Value, first ? 42 : 7, true);
        if (result == DYX_DONE) ++done;
    }
    found.Expect(done > 0, "no read got its value");
}

// A line that trickles or cannot drain: the read fails within the stated bound, and once the controller
// is past its fault (what the transcript shows), the next read gets its value.
struct SlowLineCase {
    const ControllerProfile* Profile;
    std::uint32_t ReadTimeoutTenMs;
    const char* ControllerPast; // a transcript text that shows the controller past its fault
    int ControllerPastCount;    // how many lines must show it
};

// One command at a time: after the 6.4 s line the controller answers the five commands that waited; the
// next read's purge drops those answers.
const SlowLineCase kTricklingLine = {&kTrickleController, kTrickleTimeoutTenMs, "TX \"00042\\r\\n\"", 5};
const SlowLineCase kStuckWrite = {&kStuckController, kStuckTimeoutTenMs, "input flows again", 1};

void RunSlowLine(ScenarioContext& context, const void* detail) {
    const auto& c = *static_cast<const SlowLineCase*>(detail);
    Findings& found = context.Found;
    const ControllerPort& port = context.Controller(c.Profile->Name);
    TestChannel channel(context.Driver, found);
    found.ExpectEqual("open result", channel.Open(port.PortName, c.ReadTimeoutTenMs, 1, kFastLine),
                      std::uint32_t{DYX_DONE});
    found.ExpectEqual("handshake", channel.OpenLink(), std::uint32_t{DYX_DONE});
    ItemValue item{};
    item.Value = 0xBEEF;
    const DWORD startMs = GetTickCount();
    found.Expect(channel.Read("DM$0001", DYX_WORD_ITEM, item) != DYX_DONE, "the read took a value");
    const DWORD elapsedMs = GetTickCount() - startMs;
    const DWORD boundMs = ExchangeBoundMs(c.ReadTimeoutTenMs, kFastCharacterMs);
    found.Expect(elapsedMs < boundMs,
                 "the read took " + std::to_string(elapsedMs) + " ms, bound " + std::to_string(boundMs) + " ms");
    found.ExpectEqual("value after the failed read", item.Value, 0xBEEF);
    found.Expect(WaitForTranscript(port, c.ControllerPast, c.ControllerPastCount),
                 "the controller did not get past its fault");
    found.ExpectEqual("next read", channel.Read("DM$0002", DYX_WORD_ITEM, item), std::uint32_t{DYX_DONE});
    found.ExpectEqual("next value", item.Value, 7);
}

} // namespace

void AddLateAnswerScenarios(std::vector<Scenario>& scenarios, std::vector<ControllerProfile>& profiles) {
    scenarios.push_back({kLateController.Name, RunLateAnswers, nullptr, {kLateController.Name}});
    scenarios.push_back({kStrayController.Name, RunStrayLines, nullptr, {kStrayController.Name}});
    scenarios.push_back({kTrickleController.Name, RunSlowLine, &kTricklingLine, {kTrickleController.Name}});
    scenarios.push_back({kStuckController.Name, RunSlowLine, &kStuckWrite, {kStuckController.Name}});
    scenarios.push_back(
        {kLaterThanWaitController.Name, RunLaterThanEveryWait, nullptr, {kLaterThanWaitController.Name}});
    scenarios.push_back({kLossyController.Name, RunLostCommands, nullptr, {kLossyController.Name}});
    profiles.insert(profiles.end(), {kLateController, kStrayController, kTrickleController, kStuckController,
                                     kLaterThanWaitController, kLossyController});
}

} // namespace winetest
