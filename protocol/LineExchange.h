// Line exchange with the controller: command lines out with their CR, reply lines in up to their LF,
// and the "CR"/"CC" link handshake. Private to the protocol layer.
#ifndef DYX_LINE_EXCHANGE_H
#define DYX_LINE_EXCHANGE_H

#include <cstdint>

#include "DyxDriver.h"

namespace protocol {

// Attempts of one exchange before it counts as a communication failure.
constexpr int kAttempts = 6;
constexpr char kCarriageReturn = '\r';
constexpr char kLineFeed = '\n';
constexpr std::uint16_t kReplyCapacity = sizeof(ChannelState::ReplyBuffer);

// A controller whose answers come this many read time-outs after their commands is still waited for.
constexpr std::uint32_t kCoveredLateTimeouts = 6;
// However the answers come, an exchange stops waiting for them this many read time-outs after its first
// command: six answers, each up to seven read time-outs after the one before.
constexpr std::uint32_t kSettleLimitTimeouts = kAttempts * (kCoveredLateTimeouts + 1);
// A handshake that has read a "CC" and then hears no line for this many read time-outs counts the "CR"
// lines still unanswered as lost: longer than the wait for any answer the exchanges cover, after the
// line before it (twice the covered lateness, plus one time-out).
constexpr std::uint32_t kLostLinkQuietTimeouts = 2 * kCoveredLateTimeouts + 1;
// A read time-out above this counts as this much while an exchange waits for late answers, so that its
// longest wait (kSettleLimitTimeouts of them) stays far inside the 32-bit millisecond clock.
constexpr std::uint32_t kLongestSettleTimeoutMs = 100000;
// Room for the host's and the controller's scheduling between the bytes of one line.
constexpr std::uint32_t kLineSlackMs = 100;

enum SendResult : std::uint8_t { kSent = 0, kNotSent = 2 };
enum ReceiveResult : std::uint8_t { kLineReceived = 0, kNoLine = 1 };
enum LinkResult : std::uint8_t { kLinkUp = 0, kLinkFailed = 2 };

// What the host is told of a handshake: DYX_DONE, or DYX_COMMUNICATION_FAILED.
constexpr std::uint32_t HostResultOfLink(LinkResult linkResult) {
    return linkResult == kLinkUp ? DYX_DONE : DYX_COMMUNICATION_FAILED;
}

// Copies exactly count bytes; no terminator, no stop at NUL.
void CopyChars(const char* source, char* destination, std::uint16_t count);

// 0 when the count bytes are equal, 1 at the first difference; no stop at NUL, no case folding.
std::uint8_t CompareChars(const char* first, const char* second, std::uint16_t count);

// Purges the port's input, then writes count bytes. True only when all were written.
bool SendBytes(ChannelState& state, const char* bytes, std::uint16_t count);

// Reads count bytes. True only when all arrived within the port's read time-out per read call.
bool ReceiveBytes(ChannelState& state, char* buffer, std::uint16_t count);

// Reads one line byte by byte into ReplyBuffer up to its LF, which becomes a NUL; *count is the line's
// length less 2 (its CR LF, wrapping below 0). 1 when a byte did not arrive, the line does not fit
// ReplyBuffer (256 bytes with its CR LF), or the line comes too slowly: counted from the start, it must
// be complete within twice the wait for its first byte, plus the line time of a full ReplyBuffer at the
// channel's settings, plus kLineSlackMs. *count is then the bytes stored, and the rest of the line stays
// in the input for the next send's purge.
ReceiveResult ReceiveLine(ChannelState& state, std::uint16_t* count);

// Appends a CR at CommandBuffer[CommandLength] and sends CommandLength + 1 bytes: kSent or kNotSent.
SendResult SendCommand(ChannelState& state);

// ReceiveLine into ReplyBuffer, its count into ReplyLength (on failure too).
ReceiveResult ReceiveReply(ChannelState& state);

// True when ReplyBuffer holds the handshake's answer: ReplyLength 2 and "CC".
bool IsLinkAnswer(const ChannelState& state);

// Which command an exchange repeats, and so which lines can answer it: "CC" answers only "CR", and
// every other line answers an item's command.
enum class ExchangeKind : std::uint8_t { Link, Item };

// What the attempts of one exchange (the handshake's, or an item's) sent and received. Answers come in
// the order their commands went out, so a line answers the oldest command not yet answered, and
// Sent - Lines commands may still be answered after the attempts have ended.
struct ExchangeRecord {
    explicit ExchangeRecord(ExchangeKind kind) : Kind(kind) {}

    ExchangeKind Kind;
    std::uint8_t Sent = 0;                // commands written in full
    std::uint8_t Lines = 0;               // whole lines received that can answer them ("CC" for a handshake)
    std::uint32_t SendMs[kAttempts] = {}; // the clock when each of those commands had been written
    std::uint32_t FirstLineMs = 0;        // the clock when the first of those lines had arrived
    std::uint32_t LastLineMs = 0;         // ... and the last
};

// Sends the command in CommandBuffer and receives a reply line, up to six attempts, with no pause
// between them: kLineReceived as soon as a line arrived, kNoLine when all six failed to send or receive.
// record counts what went out and came in. A "CC" read here counts against OwedLinkAnswers.
ReceiveResult ExchangeCommand(ChannelState& state, ExchangeRecord& record);

// Ends an exchange so that nothing it caused is left for the next one: reads and drops the answers
// still owed to its commands. An item's exchange waits for Sent - Lines answers (lines other than "CC"),
// and one line more, not owed, when lastLineRejected: the rejected line may have been a stray one, with
// the real answer behind it. A handshake waits until the "CC" to every "CR" counted in OwedLinkAnswers
// has come. Waits for the answer to each command until 7 read time-outs after it was sent, and, once
// lines have come, for each next line until twice the first line's lateness (at most 6 read time-outs)
// plus one read time-out after the last; never past kSettleLimitTimeouts read time-outs after the first
// command; stops at once when the line fails. A handshake that has read a "CC" waits instead until no
// line has come for kLostLinkQuietTimeouts, and then counts the "CR" lines still unanswered as lost.
// Returns true ("in step") when every answer owed has been read and no input is waiting behind them, at
// once and without a platform call when nothing is owed; false when it stopped waiting first, or when
// bytes nobody asked for are already waiting (a repeated reply, a stray line). Leaves ReplyBuffer and ReplyLength as
// the exchange left them.
bool SettleExchange(ChannelState& state, const ExchangeRecord& record, bool lastLineRejected);

// Sends "CR" up to six times until a two-character reply "CC" arrives, then settles: kLinkUp (LinkUp set
// to 1) when a "CC" came and every "CR" sent so far is answered (OwedLinkAnswers 0); kLinkFailed at once
// on a reply of another length, after six failed attempts, or when a "CC" came but older "CR" lines are
// still unanswered when the wait ends. A handshake that leaves "CR" lines unanswered clears LinkUp.
// Overwrites CommandBuffer and CommandLength.
LinkResult EstablishLink(ChannelState& state);

} // namespace protocol

#endif
