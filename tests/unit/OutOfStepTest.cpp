// A line out of step: answers later than any wait, commands lost on the line, floods. Whatever the
// controller does, a result 0 must carry the answer to the call's own command. On the fake's clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>

#include "FakePortFixture.h"
#include "ItemRequest.h"
#include "LineExchange.h"
#include "Protocol.h"

namespace {

using fake::ReadEvent;
using fake::Reply;

constexpr DWORD kTimeoutMs = serial::kOpenReadTimeoutMs;

// A controller on the fake port. It takes up one command at a time and answers it LatenessMs after
// the answer before has gone out (the fake moves a reply's delay only once the replies before it have
// been read), or loses it: a lost command is neither executed nor answered.
class ModelController {
public:
    std::function<DWORD(std::uint32_t)> LatenessMs = [](std::uint32_t) { return DWORD{0}; };
    std::function<bool(std::uint32_t)> Loses = [](std::uint32_t) { return false; };
    std::map<std::string, std::uint16_t> Memory = {{"DM0001", 1}, {"DM0002", 2}, {"DM0003", 0}};
    std::set<std::uint16_t> ExecutedWriteValues;
    std::uint32_t Commands = 0;

    Reply Answer(const std::string& line) {
        const std::uint32_t number = ++Commands;
        if (Loses(number)) return {};
        return {ReadEvent::BytesAfter(LatenessMs(number), Execute(line) + "\r\n")};
    }

private:
    std::string Execute(const std::string& line) {
        char device[8] = {};
        unsigned value = 0;
        if (line == "CR\r") return "CC";
        if (std::sscanf(line.c_str(), "RD %6s", device) == 1 && Memory.count(device) != 0) {
            char text[8];
            std::snprintf(text, sizeof text, "%05u", static_cast<unsigned>(Memory[device]));
            return text;
        }
        if (std::sscanf(line.c_str(), "WR %6s %u", device, &value) == 2 && Memory.count(device) != 0) {
            Memory[device] = static_cast<std::uint16_t>(value);
            ExecutedWriteValues.insert(static_cast<std::uint16_t>(value));
            return "OK";
        }
        return "E0";
    }
};

class OutOfStepTest : public FakePortTest {
protected:
    void AttachController() {
        Fake().Responder = [this](const std::string& line) { return Controller.Answer(line); };
    }

    std::uint32_t ReadItem(const char* address, std::uint16_t* value) {
        ItemRequest item(State, DYX_READ_ITEM, address, 0, 0xBEEF);
        const std::uint32_t result = protocol::ReadItem(&item.Request);
        *value = item.Value();
        return result;
    }

    std::uint32_t WriteItem(const char* address, std::uint16_t value) {
        ItemRequest item(State, DYX_WRITE_ITEM, address, 0, value);
        return protocol::WriteItem(&item.Request);
    }

    // The controller answers the backlog it still holds without further delay.
    void BacklogComesPromptly() {
        for (ReadEvent& event : Fake().Input) event.DelayMs = std::min<DWORD>(event.DelayMs, 5);
    }

    ModelController Controller;
};

// A silent controller, for a read and for a write: six commands may still be answered after the
// call, so the line is out of step, and the next call asks for the handshake before its own command.
struct SilenceCase {
    std::uint32_t FunctionCode;
    std::uint16_t Value; // the item record's value when the call is made
    const char* Line;    // the command, sent six times
    const char* Answer;  // its answer once the line is back in step
    std::uint16_t AnsweredValue;
};

const SilenceCase kSilenceCases[] = {
    {DYX_READ_ITEM, 0xBEEF, "RD DM1234\r", "00042\r\n", 42},
    {DYX_WRITE_ITEM, 42, "WR DM1234 00042\r", "OK\r\n", 42},
};

std::uint32_t Handle(const ItemRequest& item) {
    return item.Request.FunctionCode == DYX_READ_ITEM ? protocol::ReadItem(&item.Request)
                                                      : protocol::WriteItem(&item.Request);
}

TEST_F(OutOfStepTest, SilenceCostsSixIdenticalLinesAndPutsTheLineOutOfStep) {
    for (const SilenceCase& c : kSilenceCases) {
        SCOPED_TRACE(c.Line);
        SetUp();
        OpenChannelPort();
        ItemRequest item(State, c.FunctionCode, "DM$1234", 0, c.Value);
        EXPECT_EQ(Handle(item), 2u);
        EXPECT_EQ(Lines(), std::vector<std::string>(6, c.Line));
        EXPECT_EQ(State.LinkUp, 0);
        EXPECT_EQ(item.Value(), c.Value);

        Fake().ClearLog();
        Fake().Replies = {fake::Line("CC\r\n"), fake::Line(c.Answer)};
        EXPECT_EQ(Handle(item), 0u);
        EXPECT_EQ(Lines(), (std::vector<std::string>{"CR\r", c.Line}));
        EXPECT_EQ(item.Value(), c.AnsweredValue);
        EXPECT_EQ(State.LinkUp, 1);
    }
}

// Two items read in turn from a controller that answers later than any call waits: calls fail, none
// passes the other item's value as its own; once the controller is prompt again, so are the reads.
// (Up to 13 read time-outs per answer: a handshake that hears nothing for that long after a "CC"
// counts the "CR" lines still unanswered as lost.)
TEST_F(OutOfStepTest, ConstantLatenessBeyondTheWaitNeverGivesAnotherItemsValue) {
    const DWORD latenessCases[] = {7 * kTimeoutMs, 9 * kTimeoutMs, 12 * kTimeoutMs + 900};
    for (const DWORD latenessMs : latenessCases) {
        SCOPED_TRACE("lateness " + std::to_string(latenessMs) + " ms");
        SetUp();
        OpenChannelPort(false);
        AttachController();
        Controller.LatenessMs = [&](std::uint32_t) { return latenessMs; };
        const char* const addresses[] = {"DM$0001", "DM$0002"};
        for (int call = 0; call < 12; ++call) {
            std::uint16_t value = 0;
            if (ReadItem(addresses[call % 2], &value) == 0) {
                EXPECT_EQ(value, call % 2 + 1) << "call " << call;
            }
        }

        Controller.LatenessMs = [](std::uint32_t) { return DWORD{0}; };
        BacklogComesPromptly();
        int calls = 0;
        std::uint16_t value = 0;
        while (ReadItem(addresses[calls % 2], &value) != 0 && calls < 20) ++calls;
        EXPECT_LT(calls, 20) << "the reads never came back in step";
        EXPECT_EQ(value, calls % 2 + 1);
        for (int call = 0; call < 4; ++call) {
            Fake().ClearLog();
            EXPECT_EQ(ReadItem(addresses[call % 2], &value), 0u);
            EXPECT_EQ(value, call % 2 + 1);
            EXPECT_EQ(Lines().size(), 1u) << "a prompt controller costs one command line per read";
        }
    }
}

// A late "OK" to one write, then a write whose first command is lost: the late "OK" must not pass for
// the answer to the lost command.
TEST_F(OutOfStepTest, LateOkNeverAnswersAWriteWhoseCommandWasLost) {
    OpenChannelPort();
    AttachController();
    Controller.LatenessMs = [](std::uint32_t number) { return number == 1 ? 9 * kTimeoutMs : 0; };
    Controller.Loses = [](std::uint32_t number) { return number == 2; };
    EXPECT_EQ(WriteItem("DM$0003", 1), 2u);
    EXPECT_EQ(State.LinkUp, 0);
    for (std::uint16_t value = 2; value < 6; ++value) {
        SCOPED_TRACE("write of " + std::to_string(value));
        if (WriteItem("DM$0003", value) == 0) {
            EXPECT_EQ(Controller.ExecutedWriteValues.count(value), 1u) << "answered 0 but never executed";
        }
    }
    EXPECT_EQ(Controller.Memory["DM0003"], 5);
    EXPECT_EQ(State.LinkUp, 1);
}

// A "CR" lost on the line leaves one "CC" owed for ever; once a "CC" has come and the line has been
// quiet for 13 read time-outs, the handshake counts it as lost instead of failing every call after.
TEST_F(OutOfStepTest, LostLinkRequestIsCountedLostAfterAQuietLine) {
    OpenChannelPort(false);
    AttachController();
    Controller.Loses = [](std::uint32_t number) { return number == 1; };
    std::uint16_t value = 0;
    EXPECT_EQ(ReadItem("DM$0001", &value), 0u);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(Lines(), (std::vector<std::string>{"CR\r", "CR\r", "RD DM0001\r"}));
    EXPECT_EQ(Fake().NowMs, kTimeoutMs + protocol::kLostLinkQuietTimeouts * kTimeoutMs);
    EXPECT_EQ(State.OwedLinkAnswers, 0);
}

// A "CC" still owed to an earlier handshake, with an item's answer behind it, must not pass for the
// answer to this one's "CR": the handshake waits until the "CC" to its own "CR" has come too, and the
// item's answer is dropped on the way.
TEST_F(OutOfStepTest, HandshakeWaitsForTheCcOfEveryCrStillUnanswered) {
    OpenChannelPort(false);
    State.OwedLinkAnswers = 1;
    Fake().Input.push_back(ReadEvent::BytesAfter(300, "CC\r\n"));
    Fake().Input.push_back(ReadEvent::BytesAfter(300, "00007\r\n"));
    Fake().Replies = {{ReadEvent::BytesAfter(300, "CC\r\n")}, fake::Line("00001\r\n")};
    std::uint16_t value = 0;
    EXPECT_EQ(ReadItem("DM$0001", &value), 0u);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(State.OwedLinkAnswers, 0);
    EXPECT_TRUE(Fake().Input.empty());
}

// A repeated reply upsets the count: the copy passes for the answer to a later attempt, and that
// answer is still to come. A line already waiting when the count is complete shows it.
TEST_F(OutOfStepTest, LineWaitingBehindTheOwedAnswersPutsTheLineOutOfStep) {
    OpenChannelPort();
    Fake().Replies = {{ReadEvent::BytesAfter(1500, "00001\r\n00001\r\n")}, fake::Line("00001\r\n")};
    std::uint16_t value = 0;
    EXPECT_EQ(ReadItem("DM$0001", &value), 0u);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(State.LinkUp, 0);
}

struct FloodCase {
    const char* Name;
    std::string Chunk; // arrives every 25 ms: 512 bytes make 20 KB/s
};

// A peer that sends faster than the line: every call still ends within the bound the header states,
// max(6A, 43T) with A <= 150 ms + 256[c] + T + 3T + 256c + 100 ms.
TEST_F(OutOfStepTest, FloodEndsEveryCallWithinItsBound) {
    const std::string replyShaped = "00042\r\n";
    std::string lines;
    while (lines.size() + replyShaped.size() <= 512) lines += replyShaped;
    const FloodCase cases[] = {
        {"bytes without a line feed", std::string(512, '5')},
        {"reply-shaped lines", lines},
    };
    const DWORD characterMs = 2; // 9600 baud 8N1: 1042 us, rounded up
    const DWORD attemptMs = 150 + 256 * characterMs + kTimeoutMs + 3 * kTimeoutMs + 267 + 100;
    const DWORD boundMs = std::max<DWORD>(6 * attemptMs, 43 * kTimeoutMs);
    for (const FloodCase& c : cases) {
        SCOPED_TRACE(c.Name);
        for (const bool linkUp : {true, false}) {
            SetUp();
            OpenChannelPort(linkUp);
            for (int i = 0; i < 20000; ++i) Fake().Input.push_back(ReadEvent::BytesAfter(25, c.Chunk));
            std::uint16_t value = 0;
            ReadItem("DM$0001", &value);
            EXPECT_LE(Fake().NowMs, (linkUp ? 1 : 2) * boundMs);
            EXPECT_FALSE(Fake().Input.empty()) << "the flood outlasted the test";
        }
    }
}

// Random lateness of 0 to 10 read time-outs per answer and 5 % of the commands lost, over reads of two
// items and writes of a third: no read answered 0 carries another value, no write answered 0 was lost.
TEST_F(OutOfStepTest, RandomLatenessAndLostCommandsNeverGiveAWrongResultZero) {
    OpenChannelPort(false);
    AttachController();
    std::mt19937 random(20261212);
    Controller.LatenessMs = [&](std::uint32_t) { return static_cast<DWORD>(random() % (10 * kTimeoutMs + 1)); };
    Controller.Loses = [&](std::uint32_t) { return random() % 100 < 5; };
    int goodReads = 0;
    int goodWrites = 0;
    for (std::uint16_t call = 1; call <= 1500; ++call) {
        SCOPED_TRACE("call " + std::to_string(call));
        std::uint16_t value = 0;
        if (call % 3 == 0) {
            if (WriteItem("DM$0003", call) != 0) continue;
            ++goodWrites;
            EXPECT_EQ(Controller.ExecutedWriteValues.count(call), 1u) << "answered 0 but never executed";
        } else if (ReadItem(call % 3 == 1 ? "DM$0001" : "DM$0002", &value) == 0) {
            ++goodReads;
            EXPECT_EQ(value, call % 3);
        }
    }
    std::printf("result 0: %d of 1000 reads, %d of 500 writes\n", goodReads, goodWrites);
    EXPECT_GT(goodReads, 0);
    EXPECT_GT(goodWrites, 0);
}

} // namespace
