// Answers that come late, stray lines, lines that trickle: what an exchange waits for and leaves behind,
// on the fake's clock (a read that waits moves it; nothing here sleeps).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakePortFixture.h"
#include "ItemRequest.h"
#include "LineExchange.h"
#include "Protocol.h"

namespace {

using fake::Line;
using fake::ReadEvent;
using fake::Reply;

// The read time-out the fake port has after an open.
constexpr DWORD kTimeoutMs = serial::kOpenReadTimeoutMs;

class LateAnswerTest : public FakePortTest {
protected:
    std::uint32_t Read(ItemRequest& item) { return protocol::ReadItem(&item.Request); }

    // A reply line that arrives delayMs after the read that meets it starts waiting.
    static Reply LateLine(DWORD delayMs, const std::string& text) { return {ReadEvent::BytesAfter(delayMs, text)}; }
};

struct LateCase {
    const char* Name;
    DWORD FirstDelayMs; // the first answer, after its command
    DWORD LaterGapMs;   // each further answer, after the one before
    int Attempts;       // the attempts the call makes before the first answer arrives
    DWORD CallEndsMs;   // when the last answer owed has been read
};

// The controller answers every command late: the call takes the first answer (same command, same value)
// and must read the answers to its other attempts before it returns, or the next call, for another item,
// would take one of them for its own.
TEST_F(LateAnswerTest, AnswersToEarlierAttemptsAreReadBeforeTheCallReturns) {
    const LateCase cases[] = {
        // Each answer comes the same time after its own command.
        {"one and a half time-outs late", 1500, kTimeoutMs, 2, 2500},
        {"two and a half time-outs late", 2500, kTimeoutMs, 3, 4500},
        {"five and a half time-outs late", 5500, kTimeoutMs, 6, 10500},
        // One command at a time: each answer comes that late after the one before.
        {"one at a time, 1.5 time-outs each", 1500, 1500, 2, 3000},
        {"one at a time, 3.5 time-outs each", 3500, 3500, 4, 14000},
        {"one at a time, 5.5 time-outs each", 5500, 5500, 6, 33000},
    };
    for (const LateCase& c : cases) {
        SCOPED_TRACE(c.Name);
        SetUp();
        OpenChannelPort();
        Fake().Replies.push_back(LateLine(c.FirstDelayMs, "00042\r\n"));
        for (int i = 1; i < c.Attempts; ++i) Fake().Replies.push_back(LateLine(c.LaterGapMs, "00042\r\n"));
        ItemRequest first(State, DYX_READ_ITEM, "DM$0001", 0, 0);
        EXPECT_EQ(Read(first), 0u);
        EXPECT_EQ(first.Value(), 42);
        EXPECT_EQ(Lines().size(), static_cast<std::size_t>(c.Attempts));
        EXPECT_TRUE(Fake().Input.empty()) << "an answer was left for the next call";
        EXPECT_EQ(Fake().NowMs, c.CallEndsMs);

        Fake().Replies.push_back(Line("00007\r\n"));
        ItemRequest second(State, DYX_READ_ITEM, "DM$0002", 0, 0);
        EXPECT_EQ(Read(second), 0u);
        EXPECT_EQ(second.Value(), 7);
    }
}

TEST_F(LateAnswerTest, LateLinkAnswersAreReadBeforeTheItemIsAsked) {
    OpenChannelPort(false);
    Fake().Replies.push_back(LateLine(1500, "CC\r\n"));
    Fake().Replies.push_back(LateLine(kTimeoutMs, "CC\r\n"));
    Fake().Replies.push_back(Line("00042\r\n"));
    ItemRequest item(State, DYX_READ_ITEM, "DM$0001", 0, 0);
    EXPECT_EQ(Read(item), 0u);
    EXPECT_EQ(item.Value(), 42);
    EXPECT_EQ(Lines(), (std::vector<std::string>{"CR\r", "CR\r", "RD DM0001\r"}));
}

TEST_F(LateAnswerTest, SilentControllerCostsSevenReadTimeouts) {
    OpenChannelPort();
    ItemRequest item(State, DYX_READ_ITEM, "DM$0001", 0, 0);
    EXPECT_EQ(Read(item), 2u);
    EXPECT_EQ(Lines().size(), 6u);
    EXPECT_EQ(Fake().NowMs, 7 * kTimeoutMs);

    SetUp();
    OpenChannelPort(false);
    EXPECT_EQ(protocol::EstablishLink(State), protocol::kLinkFailed);
    EXPECT_EQ(Fake().NowMs, 7 * kTimeoutMs);
}

// The wait's deadlines are counted on the 32-bit millisecond clock; with the largest read time-out the
// driver allows, they must still end instead of wrapping around.
TEST_F(LateAnswerTest, HugeReadTimeoutStillEndsTheWait) {
    OpenChannelPort();
    ASSERT_EQ(serial::SetReadTimeout(State.PortHandle, 0x7FFFFFFF / 10), 100);
    Fake().ClearLog();
    Fake().ReadCalls = 0;
    ItemRequest item(State, DYX_READ_ITEM, "DM$0001", 0, 0);
    EXPECT_EQ(Read(item), 2u);
    EXPECT_EQ(Lines().size(), 6u);
    EXPECT_LE(Fake().ReadCalls, 8);
}

TEST_F(LateAnswerTest, AnswerBehindAStrayLineIsReadBeforeTheCallReturns) {
    OpenChannelPort();
    Fake().Replies.push_back({ReadEvent::Bytes("99999\r\n"), ReadEvent::BytesAfter(20, "00042\r\n")});
    ItemRequest first(State, DYX_READ_ITEM, "DM$0001", 0, 0);
    EXPECT_EQ(Read(first), 1u);
    EXPECT_TRUE(Fake().Input.empty());

    Fake().Replies.push_back(Line("00007\r\n"));
    ItemRequest second(State, DYX_READ_ITEM, "DM$0002", 0, 0);
    EXPECT_EQ(Read(second), 0u);
    EXPECT_EQ(second.Value(), 7);
}

TEST_F(LateAnswerTest, RefusedAnswerWaitsOneReadTimeoutForALineBehindIt) {
    OpenChannelPort();
    Fake().Replies.push_back(Line("E1\r\n"));
    ItemRequest item(State, DYX_WRITE_ITEM, "DM$0001", 0, 7);
    EXPECT_EQ(protocol::WriteItem(&item.Request), 1u);
    EXPECT_EQ(Fake().NowMs, kTimeoutMs);
    EXPECT_EQ(std::string(State.ReplyBuffer, 2), "E1");
    EXPECT_EQ(State.ReplyLength, 2);
}

TEST_F(LateAnswerTest, PromptAnswerMakesNoCallBeyondPurgeWriteAndReads) {
    OpenChannelPort();
    Fake().Replies.push_back(Line("00042\r\n"));
    ItemRequest item(State, DYX_READ_ITEM, "DM$0001", 0, 0);
    EXPECT_EQ(Read(item), 0u);
    std::vector<std::string> expected = {"ClearCommError()", "WriteFile(10)"};
    expected.insert(expected.end(), 7, "ReadFile(1)");
    EXPECT_EQ(Fake().Calls, expected);
    EXPECT_EQ(Fake().NowMs, 0u);
}

TEST_F(LateAnswerTest, LineThatFailsStopsTheWaitAtOnce) {
    OpenChannelPort();
    Fake().FailingCalls = {"ReadFile"};
    ItemRequest item(State, DYX_READ_ITEM, "DM$0001", 0, 0);
    EXPECT_EQ(Read(item), 2u);
    EXPECT_EQ(Fake().ReadCalls, 7);
    EXPECT_EQ(Fake().NowMs, 0u);
}

struct TrickleCase {
    const char* Name;
    SerialParams Line;
    std::vector<ReadEvent> Bytes;
    std::uint8_t Result;
    DWORD EndsMs;
};

std::vector<ReadEvent> ByteByByte(const std::string& text, DWORD firstMs, DWORD gapMs) {
    std::vector<ReadEvent> events;
    for (std::size_t i = 0; i < text.size(); ++i) {
        events.push_back(ReadEvent::BytesAfter(i == 0 ? firstMs : gapMs, text.substr(i, 1)));
    }
    return events;
}

// A line that has begun must go on at the line's speed: twice the wait for its first byte, the time of a
// full 256-byte line at the channel's settings (9600 baud, 8N1: 267 ms) and 100 ms of slack.
TEST_F(LateAnswerTest, LineThatTricklesFailsOnceItFallsBehindTheLineSpeed) {
    const SerialParams fast = {9600, 8, 0, 0};
    const SerialParams slow = {1200, 8, 0, 0};
    const TrickleCase cases[] = {
        {"slow start, then at line speed", fast, ByteByByte("00042\r\n", 900, 1), 0, 906},
        {"every byte just inside the time-out", fast, ByteByByte("00042\r\n", 900, 900), 1, 2700},
        {"a byte every 300 ms from the start", fast, ByteByByte("00042\r\n", 0, 300), 1, 600},
        {"the same at 1200 baud, where 256 bytes take 2134 ms", slow, ByteByByte("00042\r\n", 0, 300), 0, 1800},
    };
    for (const TrickleCase& c : cases) {
        SCOPED_TRACE(c.Name);
        SetUp();
        OpenChannelPort();
        State.PortSettings.SerialParams = c.Line;
        for (const ReadEvent& event : c.Bytes) Fake().Input.push_back(event);
        EXPECT_EQ(protocol::ReceiveReply(State), c.Result);
        EXPECT_EQ(Fake().NowMs, c.EndsMs);
    }
}

} // namespace
