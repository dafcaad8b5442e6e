// Line exchange with the controller and the link handshake, over the serial layer.
#include "LineExchange.h"

#include <algorithm>

#include "Protocol.h"
#include "SerialPort.h"

namespace protocol {
namespace {

constexpr char kLinkRequest[] = "CR";
constexpr char kLinkAnswer[] = "CC";
constexpr std::uint16_t kLinkTextLength = 2;
constexpr std::uint64_t kMicrosecondsPerMs = 1000;

// The line time of a full ReplyBuffer at the channel's settings.
std::uint64_t LineTimeMs(const ChannelState& state) {
    const std::uint64_t characterUs = serial::CharacterMicroseconds(state.PortSettings.SerialParams);
    return (kReplyCapacity * characterUs + kMicrosecondsPerMs - 1) / kMicrosecondsPerMs;
}

// ReceiveLine with the clock read at the start given, so that the attempt's send time serves; *lastByteMs
// gets the last reading taken, at most one byte before the line's end.
ReceiveResult ReceiveLineSince(ChannelState& state, std::uint16_t* count, std::uint32_t startMs,
                               std::uint32_t* lastByteMs) {
    *count = 0;
    *lastByteMs = startMs;
    std::uint64_t limitMs = 0;
    // One byte per read call, so the read stops exactly at the LF and leaves anything behind it.
    for (std::uint16_t position = 0; position < kReplyCapacity; ++position) {
        char* slot = &state.ReplyBuffer[position];
        if (!ReceiveBytes(state, slot, 1)) return kNoLine;
        *count = static_cast<std::uint16_t>(position + 1);
        if (*slot == kLineFeed) {
            *slot = '\0';
            *count = static_cast<std::uint16_t>(*count - 2);
            return kLineReceived;
        }
        // Each read waits up to the read time-out, so a peer that trickles its bytes just inside it
        // would hold the attempt for 256 time-outs. A line that has begun must go on at line speed.
        *lastByteMs = serial::ClockMs();
        const std::uint32_t elapsedMs = *lastByteMs - startMs;
        if (position == 0) {
            limitMs = 2 * static_cast<std::uint64_t>(elapsedMs) + LineTimeMs(state) + kLineSlackMs;
        } else if (elapsedMs > limitMs) {
            return kNoLine;
        }
    }
    return kNoLine;
}

// ReceiveReply with the clock read at the start given.
ReceiveResult ReceiveReplySince(ChannelState& state, std::uint32_t startMs, std::uint32_t* lastByteMs) {
    std::uint16_t count = 0;
    const ReceiveResult result = ReceiveLineSince(state, &count, startMs, lastByteMs);
    state.ReplyLength = count;
    return result;
}

// A "CC" read by any exchange answers the oldest "CR" still unanswered.
void CountLinkAnswer(ChannelState& state) {
    if (state.OwedLinkAnswers > 0) --state.OwedLinkAnswers;
}

// One attempt: send the command, receive a line; kLineReceived or kNoLine, counted in record.
ReceiveResult Attempt(ChannelState& state, ExchangeRecord& record) {
    if (SendCommand(state) != kSent) return kNoLine;
    const std::uint32_t sentMs = serial::ClockMs();
    if (record.Sent < kAttempts) record.SendMs[record.Sent++] = sentMs;
    const bool link = record.Kind == ExchangeKind::Link;
    if (link && state.OwedLinkAnswers < UINT16_MAX) ++state.OwedLinkAnswers;
    std::uint32_t lastByteMs = sentMs;
    if (ReceiveReplySince(state, sentMs, &lastByteMs) != kLineReceived) return kNoLine;
    record.LastLineMs = lastByteMs;
    const bool linkAnswer = IsLinkAnswer(state);
    if (linkAnswer) CountLinkAnswer(state);
    // Only a line that can answer this exchange's command counts as one of its answers.
    if (linkAnswer == link && record.Lines++ == 0) record.FirstLineMs = lastByteMs;
    return kLineReceived;
}

// The deadlines of one settle, on the 32-bit millisecond clock, each as its sentence in the header.
class SettleWindow {
public:
    SettleWindow(const ChannelState& state, const ExchangeRecord& record) : Record(record) {
        std::uint64_t timeoutMs = serial::ReadTimeoutMs(state.PortHandle);
        if (timeoutMs == 0) timeoutMs = serial::kOpenReadTimeoutMs;
        // The clock wraps at 2^32 ms: every wait below must stay far inside that.
        TimeoutMs = std::min<std::uint64_t>(timeoutMs, kLongestSettleTimeoutMs);
        if (record.Lines > 0) FirstLineAt(record.FirstLineMs);
    }

    std::uint64_t Timeout() const { return TimeoutMs; }

    // The answer to command `index` is waited for until 7 read time-outs after the command went out.
    bool AnswerDue(std::uint32_t index, std::uint32_t nowMs) const {
        return index < Record.Sent && nowMs - Record.SendMs[index] < CoveredMs() + TimeoutMs;
    }

    // A controller that answers one command at a time spaces its late answers by its lateness: once
    // lines have come, the next is waited for until one time-out plus twice the first one's lateness.
    bool NextLineDue(std::uint32_t lines, std::uint32_t lastLineMs, std::uint32_t nowMs) const {
        return lines > 0 && nowMs - lastLineMs < 2 * LatenessMs + TimeoutMs;
    }

    // No wait goes past kSettleLimitTimeouts read time-outs after the first command.
    bool PastLimit(std::uint32_t nowMs) const { return nowMs - Record.SendMs[0] >= kSettleLimitTimeouts * TimeoutMs; }

    // No line since sinceMs for kLostLinkQuietTimeouts read time-outs.
    bool QuietSince(std::uint32_t sinceMs, std::uint32_t nowMs) const {
        return nowMs - sinceMs >= kLostLinkQuietTimeouts * TimeoutMs;
    }

    // How late the first answer came after the first command, capped at the covered lateness.
    void FirstLineAt(std::uint32_t lineMs) {
        LatenessMs = std::min<std::uint64_t>(lineMs - Record.SendMs[0], CoveredMs());
    }

private:
    std::uint64_t CoveredMs() const { return kCoveredLateTimeouts * TimeoutMs; }

    const ExchangeRecord& Record;
    std::uint64_t TimeoutMs = 0;
    std::uint64_t LatenessMs = 0;
};

// Follows the bytes of the lines a settle drops, enough to tell a "CC" line from any other.
class LineScanner {
public:
    // True when byte ended a line.
    bool Add(char byte) {
        if (byte == kLineFeed) {
            LastWasLinkAnswer = Length == kLinkLineLength && Matches;
            Length = 0;
            Matches = true;
            return true;
        }
        Matches = Matches && Length < kLinkLineLength && byte == kLinkLine[Length];
        if (Length < UINT16_MAX) ++Length;
        return false;
    }

    bool LastLineWasLinkAnswer() const { return LastWasLinkAnswer; }

private:
    static constexpr char kLinkLine[] = {'C', 'C', kCarriageReturn};
    static constexpr std::uint16_t kLinkLineLength = sizeof kLinkLine;

    std::uint16_t Length = 0;
    bool Matches = true;
    bool LastWasLinkAnswer = false;
};

// Of two readings taken after `originMs`, the later one.
std::uint32_t LaterOf(std::uint32_t originMs, std::uint32_t firstMs, std::uint32_t secondMs) {
    return firstMs - originMs >= secondMs - originMs ? firstMs : secondMs;
}

} // namespace

void CopyChars(const char* source, char* destination, std::uint16_t count) {
    for (std::uint16_t i = 0; i < count; ++i) destination[i] = source[i];
}

std::uint8_t CompareChars(const char* first, const char* second, std::uint16_t count) {
    for (std::uint16_t i = 0; i < count; ++i) {
        if (first[i] != second[i]) return 1;
    }
    return 0;
}

bool SendBytes(ChannelState& state, const char* bytes, std::uint16_t count) {
    // A late answer to an earlier command must never be taken for the answer to this one.
    serial::PurgeInput(state.PortHandle);
    std::uint32_t written = 0;
    return serial::WritePort(state.PortHandle, bytes, count, &written) == serial::kSerialOk && written == count;
}

bool ReceiveBytes(ChannelState& state, char* buffer, std::uint16_t count) {
    std::uint16_t received = 0;
    return serial::ReadPort(state.PortHandle, buffer, count, &received) == serial::kSerialOk && received == count;
}

ReceiveResult ReceiveLine(ChannelState& state, std::uint16_t* count) {
    std::uint32_t lastByteMs = 0;
    return ReceiveLineSince(state, count, serial::ClockMs(), &lastByteMs);
}

SendResult SendCommand(ChannelState& state) {
    state.CommandBuffer[state.CommandLength] = kCarriageReturn;
    const auto lineLength = static_cast<std::uint16_t>(state.CommandLength + 1);
    return SendBytes(state, state.CommandBuffer, lineLength) ? kSent : kNotSent;
}

ReceiveResult ReceiveReply(ChannelState& state) {
    std::uint32_t lastByteMs = 0;
    return ReceiveReplySince(state, serial::ClockMs(), &lastByteMs);
}

bool IsLinkAnswer(const ChannelState& state) {
    return state.ReplyLength == kLinkTextLength && CompareChars(kLinkAnswer, state.ReplyBuffer, kLinkTextLength) == 0;
}

ReceiveResult ExchangeCommand(ChannelState& state, ExchangeRecord& record) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (Attempt(state, record) == kLineReceived) return kLineReceived;
    }
    return kNoLine;
}

bool SettleExchange(ChannelState& state, const ExchangeRecord& record, bool lastLineRejected) {
    const bool link = record.Kind == ExchangeKind::Link;
    std::uint32_t itemAnswersOwed = !link && record.Sent > record.Lines ? record.Sent - record.Lines : 0;
    bool strayLineFirst = !link && lastLineRejected;
    const auto owed = [&]() -> std::uint32_t { return link ? state.OwedLinkAnswers : itemAnswersOwed; };
    if ((owed() == 0 && !strayLineFirst) || record.Sent == 0) return owed() == 0;

    // The purge before the next send only drops what has arrived by then; an answer still on its way
    // would be taken for the answer to the next command, and every later call would stay one behind.
    SettleWindow window(state, record);
    std::uint32_t lines = record.Lines;
    std::uint32_t lastLineMs = record.LastLineMs;
    // Since when the line has been quiet: its last line, or the last command if that went out later.
    std::uint32_t quietSinceMs =
        LaterOf(record.SendMs[0], record.SendMs[record.Sent - 1], lines > 0 ? record.LastLineMs : record.SendMs[0]);
    LineScanner scanner;
    while (owed() > 0 || strayLineFirst) {
        const std::uint32_t nowMs = serial::ClockMs();
        if (window.PastLimit(nowMs)) break;
        if (link && lines > 0) {
            // A handshake counts only "CC" lines: once one has come, the controller answers "CR", and a
            // "CR" whose "CC" has not come after a quiet line this long was lost on the line.
            if (window.QuietSince(quietSinceMs, nowMs)) {
                state.OwedLinkAnswers = 0;
                break;
            }
        } else if (!window.AnswerDue(lines, nowMs) && !window.NextLineDue(lines, lastLineMs, nowMs)) {
            break;
        }
        char byte = 0;
        if (!ReceiveBytes(state, &byte, 1)) {
            // Nothing within the time-out goes on waiting; a read that fails at once means the line
            // is gone (hung up, closed), and nothing more will come.
            if (serial::ClockMs() - nowMs < window.Timeout() / 2) break;
            continue;
        }
        if (!scanner.Add(byte)) continue;
        quietSinceMs = serial::ClockMs();
        const bool linkAnswer = scanner.LastLineWasLinkAnswer();
        if (linkAnswer) CountLinkAnswer(state);
        // A line of the other kind answers an older command: it is dropped and not counted.
        if (linkAnswer != link) continue;
        lastLineMs = quietSinceMs;
        if (lines++ == 0) window.FirstLineAt(lastLineMs);
        if (itemAnswersOwed > 0) {
            --itemAnswersOwed;
        } else {
            strayLineFirst = false;
        }
    }
    if (owed() > 0) return false;
    // Every answer owed has come; a line already behind them was not asked for (a repeated reply, a
    // stray line) and may hide a later answer: the count cannot vouch for the line.
    return !serial::InputWaiting(state.PortHandle);
}

LinkResult EstablishLink(ChannelState& state) {
    CopyChars(kLinkRequest, state.CommandBuffer, kLinkTextLength);
    state.CommandLength = kLinkTextLength;
    ExchangeRecord record(ExchangeKind::Link);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (Attempt(state, record) != kLineReceived) continue;
        // A "CC" ends the attempts even while older "CR" lines are unanswered: more would only add to them.
        if (IsLinkAnswer(state) || state.ReplyLength != kLinkTextLength) break;
    }
    const bool inStep = SettleExchange(state, record, false);
    // Only once the "CC" to every "CR" has come is the last one known to follow every earlier answer.
    if (record.Lines > 0 && IsLinkAnswer(state) && inStep) {
        state.LinkUp = 1;
        return kLinkUp;
    }
    if (!inStep) state.LinkUp = 0;
    return kLinkFailed;
}

std::uint32_t OpenLink(const DriverRequest* request) {
    ChannelState& state = *request->State;
    if (state.PortHandle != nullptr) serial::PurgeInput(state.PortHandle);
    return HostResultOfLink(EstablishLink(state));
}

} // namespace protocol
