// The causes dyx_host gives for a call's outcome, decided from the evidence of one call.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "Diagnosis.h"

namespace host {
namespace {

// One table row: the evidence handed to DiagnoseCall, the cause it must choose, and a piece of
// text its message must contain.
struct DiagnosisCase {
    const char* Name;
    CallEvidence Evidence;
    Cause Expected;
    const char* Words; // a part of the message
};

// Builds the evidence of an item call whose line was watched: LastReply is the reply text and
// ReceivedBytes the raw bytes as they arrived. HungUp, Stopped and NothingSent keep whatever
// CallEvidence starts them as; With sets them.
CallEvidence Seen(std::uint32_t result, const char* command, const char* lastReply, const char* received) {
    CallEvidence evidence;
    evidence.Result = result;
    evidence.ItemCall = true;
    evidence.LastCommand = command;
    evidence.LastReply = lastReply;
    evidence.LineSeen = true;
    evidence.ReceivedBytes = received;
    return evidence;
}

// The same evidence with LineSeen false and no received bytes, so the cause and message can only
// come from the command and reply kept in state. The cases expect the quoted reply without its
// line end then, e.g. "\"0123\"" rather than "\"0123\\r\\n\"".
CallEvidence FromStateOnly(std::uint32_t result, const char* command, const char* lastReply) {
    CallEvidence evidence = Seen(result, command, lastReply, "");
    evidence.LineSeen = false;
    return evidence;
}

// Takes the evidence by value and returns the copy with the three flags set, so one Seen(...) can
// be reused with different flags.
CallEvidence With(CallEvidence evidence, bool hungUp, bool stopped, bool nothingSent) {
    evidence.HungUp = hungUp;
    evidence.Stopped = stopped;
    evidence.NothingSent = nothingSent;
    return evidence;
}

// The silent case expects "6 attempts, each waiting 200 ms" because the test passes 200 as the
// time-out. Printable bytes with no line end ("CC") count as garbled only when the line was seen.
// E0 gives the command-error cause even in the handshake, with DYX_COMMUNICATION_FAILED as the
// result.
const DiagnosisCase kDiagnosisCases[] = {
    {"done", Seen(DYX_DONE, "RD DM0100", "01234", "01234\r\n"), Cause::Done, "done"},
    {"silent", Seen(DYX_COMMUNICATION_FAILED, "CR", "", ""), Cause::NoReply, "6 attempts, each waiting 200 ms"},
    {"silent, state only", FromStateOnly(DYX_COMMUNICATION_FAILED, "CR", ""), Cause::NoReply, "no reply"},
    {"wrong length", Seen(DYX_REFUSED, "RD DM0100", "0123", "0123\r\n"), Cause::UnexpectedReply,
     "\"0123\\r\\n\" to \"RD DM0100\""},
    {"wrong length, state only", FromStateOnly(DYX_REFUSED, "RD DM0100", "0123"), Cause::UnexpectedReply, "\"0123\""},
    {"E0", Seen(DYX_REFUSED, "RD DM0100", "E0", "E0\r\n"), Cause::ControllerCommandError, "E0 (command not accepted)"},
    {"E1", Seen(DYX_REFUSED, "WR DM0100 99999", "E1", "E1\r\n"), Cause::ControllerRangeError, "out of range"},
    {"E0 in the handshake", Seen(DYX_COMMUNICATION_FAILED, "CR", "E0", "E0\r\n"), Cause::ControllerCommandError, "E0"},
    {"garbled, no line end", Seen(DYX_COMMUNICATION_FAILED, "CR", "\x9C\t", "\x9C\t"), Cause::GarbledReply,
     "\"\\x9C\\t\""},
    {"garbled bytes in a line", Seen(DYX_REFUSED, "RD DM0100", "\xFF\x00", "\xFF"), Cause::GarbledReply, "garbled"},
    {"printable, no line end, seen", Seen(DYX_COMMUNICATION_FAILED, "CR", "CC", "CC"), Cause::GarbledReply, "probe"},
    {"hang-up", With(Seen(DYX_COMMUNICATION_FAILED, "RD DM0100", "01", "01"), true, false, false), Cause::HungUp,
     "hung up"},
    {"stopped", With(Seen(DYX_COMMUNICATION_FAILED, "RD DM0100", "", ""), true, true, false), Cause::Stopped,
     "stopped by the user"},
    {"refused without sending", With(Seen(DYX_REFUSED, "RD DM0100", "01234", ""), false, false, true),
     Cause::AddressRefused, "sent nothing"},
};

// Every case gets the same settings text and 200 ms time-out, so a message's wording is checked
// against known inputs.
TEST(DiagnosisTest, EachOutcomeGetsItsCauseAndSaysWhatWasSeen) {
    for (const DiagnosisCase& c : kDiagnosisCases) {
        SCOPED_TRACE(c.Name);
        const Diagnosis diagnosis = DiagnoseCall(c.Evidence, "9600 baud, 8 data bits, parity none, 1 stop bit", 200);
        EXPECT_EQ(diagnosis.Which, c.Expected) << diagnosis.Message;
        EXPECT_NE(diagnosis.Message.find(c.Words), std::string::npos) << diagnosis.Message;
    }
}

// Each row's status must be unique and must round-trip through RowFor. It must also avoid 64, 69
// and 70, which the messages reserve for other ends of the program.
TEST(DiagnosisTest, EveryCauseHasWordsAndAnExitStatusOfItsOwn) {
    std::set<int> statuses;
    for (const CauseRow& row : kCauseRows) {
        EXPECT_NE(std::string(row.Words), "") << row.ExitStatus;
        EXPECT_TRUE(statuses.insert(row.ExitStatus).second) << "exit status " << row.ExitStatus << " used twice";
        EXPECT_EQ(RowFor(row.Which).ExitStatus, row.ExitStatus);
        EXPECT_NE(row.ExitStatus, 64) << "64 is the usage error";
        EXPECT_NE(row.ExitStatus, 69) << "69 is a library that does not load";
        EXPECT_NE(row.ExitStatus, 70) << "70 is an undefined driver result";
    }
}

// The lengths count the text without its CR: 9 for "RD DM0100" and 5 for "01234".
TEST(DiagnosisTest, StateTextsStayInsideTheirBuffers) {
    ChannelState state{};
    state.CommandLength = 9;
    std::memcpy(state.CommandBuffer, "RD DM0100\r", 10);
    state.ReplyLength = 5;
    std::memcpy(state.ReplyBuffer, "01234\r", 7);
    EXPECT_EQ(client::CommandFromState(state), "RD DM0100");
    EXPECT_EQ(client::ReplyFromState(state), "01234");
    state.ReplyLength = 0xFFFF; // a lone LF: its length less 2 wraps
    // With 0xFFFF, far past either buffer, both helpers must give an empty string rather than read
    // beyond the buffer.
    state.CommandLength = 0xFFFF;
    EXPECT_EQ(client::ReplyFromState(state), "");
    EXPECT_EQ(client::CommandFromState(state), "");
}

} // namespace
} // namespace host
