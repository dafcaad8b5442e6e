// Line exchange and link handshake against the recording fake.
#include <gtest/gtest.h>

#include <algorithm>

#include "FakePortFixture.h"
#include "LineExchange.h"
#include "Protocol.h"

namespace {

using fake::Line;
using fake::ReadEvent;
using fake::Reply;

class LineExchangeTest : public FakePortTest {};

// One handshake row: the fake's replies, the expected result, how many "CR\r" lines must be
// written, and the ReplyLength and LinkUp left behind.
struct HandshakeCase {
    const char* Name;
    std::vector<Reply> Replies;
    std::uint8_t Result;
    std::size_t LinesSent;
    std::uint16_t ReplyLength;
    std::uint16_t LinkUp;
};

TEST_F(LineExchangeTest, HandshakeOutcomes) {
    // An empty Reply gives nothing back, so that attempt's read times out and the handshake writes
    // "CR" again.
    const Reply silence = {};
    // ReplyLength is the count of bytes before the LF minus one, in 16 bits: "CC\r\n" gives 2,
    // "CCC\r\n" 3, "\r\n" 0, and a lone LF wraps to 65535. A complete line of the wrong length
    // ends the handshake after one line. A two-character line other than "CC", including "cc", or
    // silence, uses all six attempts.
    const HandshakeCase cases[] = {
        {"CC at once", {Line("CC\r\n")}, 0, 1, 2, 1},
        {"CC after two silences", {silence, silence, Line("CC\r\n")}, 0, 3, 2, 1},
        {"CC in slow pieces", {{ReadEvent::Bytes("C"), ReadEvent::Bytes("C\r"), ReadEvent::Bytes("\n")}}, 0, 1, 2, 1},
        {"CC then LF without CR", {Line("CC\n")}, 2, 1, 1, 0},
        {"three characters", {Line("CCC\r\n")}, 2, 1, 3, 0},
        {"lone LF", {Line("\n")}, 2, 1, 65535, 0},
        {"CR LF only", {Line("\r\n")}, 2, 1, 0, 0},
        {"two other characters six times",
         {Line("NG\r\n"), Line("NG\r\n"), Line("NG\r\n"), Line("NG\r\n"), Line("NG\r\n"), Line("NG\r\n")},
         2,
         6,
         2,
         0},
        {"silence", {}, 2, 6, 0, 0},
        {"reply without its LF",
         {Line("CC\r"), Line("CC\r"), Line("CC\r"), Line("CC\r"), Line("CC\r"), Line("CC\r")},
         2,
         6,
         3,
         0},
        {"a failing read, then CC", {{ReadEvent::Failure()}, Line("CC\r\n")}, 0, 2, 2, 1},
        {"lower case cc", {Line("cc\r\n")}, 2, 6, 0, 0},
    };
    for (const HandshakeCase& c : cases) {
        SCOPED_TRACE(c.Name);
        SetUp();
        OpenChannelPort(false);
        for (const Reply& reply : c.Replies) Fake().Replies.push_back(reply);
        EXPECT_EQ(protocol::EstablishLink(State), c.Result);
        // Each attempt writes only "CR\r".
        EXPECT_EQ(Lines(), std::vector<std::string>(c.LinesSent, "CR\r"));
        EXPECT_EQ(State.ReplyLength, c.ReplyLength);
        EXPECT_EQ(State.LinkUp, c.LinkUp);
        // The command stays "CR" (two bytes) whatever the outcome.
        EXPECT_EQ(State.CommandLength, 2);
    }
}

TEST_F(LineExchangeTest, SuccessfulHandshakeLeavesTheReplyWithItsCrAndANul) {
    OpenChannelPort(false);
    Fake().Replies.push_back(Line("CC\r\n"));
    ASSERT_EQ(protocol::EstablishLink(State), 0);
    // The line's CR stays in the buffer at ReplyLength, followed by a NUL in place of the LF.
    EXPECT_EQ(std::string(State.ReplyBuffer, 4), std::string("CC\r\0", 4));
}

// "CR" lines without a "CC" may still be answered: the line is out of step until they are, so the
// handshake clears LinkUp and counts them. Only "CC" answers "CR": after another line the "CC" is
// still owed. A failed handshake whose "CC" lines all came keeps LinkUp.
TEST_F(LineExchangeTest, FailedHandshakeClearsLinkUpOnlyWhileCrLinesAreUnanswered) {
    struct Case {
        const char* Name;
        std::vector<fake::Reply> Replies;
        std::uint16_t LinkUp;
        std::uint16_t OwedLinkAnswers;
        std::size_t Lines;
    };
    // In the last row the "CC" owed for the only "CR" arrives 10 ms after the wrong line and is
    // read before the call returns: the attempt still fails, but nothing is owed and LinkUp stays
    // 1.
    const Case cases[] = {
        {"silence", {}, 0, 6, 6},
        {"a three-character line", {Line("CCC\r\n")}, 0, 1, 1},
        {"a three-character line, then the CC",
         {{ReadEvent::Bytes("CCC\r\n"), ReadEvent::BytesAfter(10, "CC\r\n")}},
         1,
         0,
         1},
    };
    const DriverRequest request = {&State, DYX_OPEN_LINK, {0, 0}, nullptr};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        SetUp();
        // The link starts up, so a LinkUp of 0 afterwards is the handshake's own doing.
        OpenChannelPort(true);
        for (const fake::Reply& reply : c.Replies) Fake().Replies.push_back(reply);
        EXPECT_EQ(protocol::OpenLink(&request), 2u);
        EXPECT_EQ(State.LinkUp, c.LinkUp);
        EXPECT_EQ(State.OwedLinkAnswers, c.OwedLinkAnswers);
        EXPECT_EQ(Lines().size(), c.Lines);
    }
}

TEST_F(LineExchangeTest, OpenLinkPurgesWaitingInputFirst) {
    OpenChannelPort(false);
    // A "CC" already waiting must be dropped before the first "CR" is written; otherwise the
    // handshake would take it as its answer.
    Fake().Input.push_back(ReadEvent::Bytes("CC\r\n"));
    const DriverRequest request = {&State, DYX_OPEN_LINK, {0, 0}, nullptr};
    EXPECT_EQ(protocol::OpenLink(&request), 2u);
    EXPECT_EQ(Fake().CallNames().front(), "ClearCommError");
    EXPECT_EQ(State.LinkUp, 0);
}

TEST_F(LineExchangeTest, OpenLinkWithoutAPortFailsAfterSixAttempts) {
    const DriverRequest request = {&State, DYX_OPEN_LINK, {0, 0}, nullptr};
    // With no open port (the handle is zero), all six attempts still go through the fake's
    // WriteFile and fail.
    EXPECT_EQ(protocol::OpenLink(&request), 2u);
    const std::vector<std::string> names = Fake().CallNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "WriteFile"), 6);
    EXPECT_EQ(State.LinkUp, 0);
}

TEST_F(LineExchangeTest, EverySendPurgesBeforeItWrites) {
    OpenChannelPort();
    Fake().Input.push_back(ReadEvent::Bytes("stale\r\n"));
    // With an empty command only the CR goes out. The stale input queued above must be gone before
    // the write.
    State.CommandLength = 0;
    EXPECT_EQ(protocol::SendCommand(State), protocol::kSent);
    EXPECT_EQ(Lines(), std::vector<std::string>{"\r"});
    const std::vector<std::string> names = Fake().CallNames();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "ClearCommError");
    EXPECT_EQ(names.back(), "WriteFile");
    EXPECT_TRUE(Fake().Input.empty());
}

TEST_F(LineExchangeTest, FailedOrShortWriteIsNotSent) {
    OpenChannelPort();
    protocol::CopyChars("?M", State.CommandBuffer, 2);
    State.CommandLength = 2;
    // A write one byte short counts as not sent, just as a failing write does.
    Fake().ShortWriteBy = 1;
    EXPECT_EQ(protocol::SendCommand(State), protocol::kNotSent);
    Fake().ShortWriteBy = 0;
    Fake().FailingCalls = {"WriteFile"};
    EXPECT_EQ(protocol::SendCommand(State), protocol::kNotSent);
    // The CR is appended in CommandBuffer right after the command, so the buffer holds the whole
    // line as written.
    EXPECT_EQ(std::string(State.CommandBuffer, 3), "?M\r");
}

TEST_F(LineExchangeTest, ReceiveReadsOneByteAtATimeAndStopsAtTheLineFeed) {
    OpenChannelPort();
    Fake().Input.push_back(ReadEvent::Bytes("00042\r\nnext"));
    EXPECT_EQ(protocol::ReceiveReply(State), protocol::kLineReceived);
    EXPECT_EQ(State.ReplyLength, 5);
    EXPECT_EQ(std::string(State.ReplyBuffer, 7), std::string("00042\r\0", 7));
    // One single-byte ReadFile per byte: seven reads for "00042\r\n". The read stops at the LF, so
    // "next" stays queued.
    EXPECT_EQ(Fake().Calls, std::vector<std::string>(7, "ReadFile(1)"));
    ASSERT_EQ(Fake().Input.size(), 1u);
    EXPECT_EQ(Fake().Input.front().Data, "next");
}

TEST_F(LineExchangeTest, ReceiveKeepsTextCrAndNulBytesAsText) {
    OpenChannelPort();
    // Only the CR just before the LF is dropped from the count; an earlier CR and a NUL count as
    // text (5 bytes).
    Fake().Input.push_back(ReadEvent::Bytes(std::string("a\rb\0c\r\n", 7)));
    EXPECT_EQ(protocol::ReceiveReply(State), protocol::kLineReceived);
    EXPECT_EQ(State.ReplyLength, 5);
    EXPECT_EQ(std::string(State.ReplyBuffer, 5), std::string("a\rb\0c", 5));
}

TEST_F(LineExchangeTest, ReceiveThatTimesOutCountsTheBytesStored) {
    OpenChannelPort();
    Fake().Input.push_back(ReadEvent::Bytes("000"));
    // A line that times out keeps every byte stored in the count (3 here), with no CR taken off.
    EXPECT_EQ(protocol::ReceiveReply(State), protocol::kNoLine);
    EXPECT_EQ(State.ReplyLength, 3);
}

TEST_F(LineExchangeTest, LongestLineThatFitsIsReceived) {
    OpenChannelPort();
    // 254 characters, CR and LF fill 256 bytes: text at 0 to 253, CR at 254, NUL at 255.
    Fake().Input.push_back(ReadEvent::Bytes(std::string(254, 'x') + "\r\n"));
    EXPECT_EQ(protocol::ReceiveReply(State), protocol::kLineReceived);
    EXPECT_EQ(State.ReplyLength, 254);
    EXPECT_EQ(State.ReplyBuffer[255], '\0');
}

TEST_F(LineExchangeTest, OverlongLineIsAFailedReceiveAndNeverPassesTheBuffer) {
    OpenChannelPort();
    State.AddressField[0] = 'Z';
    Fake().Input.push_back(ReadEvent::Bytes(std::string(300, 'y') + "\r\n"));
    // The read stops after 256 bytes with no LF and fails with ReplyLength 256. Of the 302 bytes
    // sent, 46 stay queued.
    EXPECT_EQ(protocol::ReceiveReply(State), protocol::kNoLine);
    EXPECT_EQ(State.ReplyLength, 256);
    EXPECT_EQ(State.AddressField[0], 'Z');
    EXPECT_EQ(Fake().ReadCalls, 256);
    // The rest stays in the input, for the next send's purge to drop.
    EXPECT_EQ(Fake().Input.front().Data.size(), 46u);
}

TEST_F(LineExchangeTest, OverlongLinesMakeEveryAttemptFail) {
    OpenChannelPort(false);
    // Six overlong lines: each attempt fails, and the handshake still writes only its six "CR"
    // lines.
    for (int i = 0; i < 6; ++i) Fake().Replies.push_back(Line(std::string(400, 'C') + "\r\n"));
    EXPECT_EQ(protocol::EstablishLink(State), protocol::kLinkFailed);
    EXPECT_EQ(Lines().size(), 6u);
}

TEST_F(LineExchangeTest, CopyAndCompareAreCountedAndIgnoreNul) {
    char destination[6] = {'-', '-', '-', '-', '-', '-'};
    // CopyChars copies exactly the count given, NUL included, and writes nothing when the count is
    // 0.
    protocol::CopyChars("ab\0cd", destination, 5);
    EXPECT_EQ(std::string(destination, 6), std::string("ab\0cd-", 6));
    protocol::CopyChars("zz", destination, 0);
    EXPECT_EQ(destination[0], 'a');
    // CompareChars returns 1 on any difference within the count, even past a NUL or in letter
    // case, and 0 for a count of 0.
    EXPECT_EQ(protocol::CompareChars("ab\0x", "ab\0y", 4), 1);
    EXPECT_EQ(protocol::CompareChars("ab\0x", "ab\0y", 3), 0);
    EXPECT_EQ(protocol::CompareChars("OK", "ok", 2), 1);
    EXPECT_EQ(protocol::CompareChars("A", "B", 0), 0);
}

} // namespace
