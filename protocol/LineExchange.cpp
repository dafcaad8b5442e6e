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
std::uint8_t ReceiveLineSince(ChannelState& state, std::uint16_t* count, std::uint32_t startMs,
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
std::uint8_t ReceiveReplySince(ChannelState& state, std::uint32_t startMs, std::uint32_t* lastByteMs) {
    std::uint16_t count = 0;
    const std::uint8_t result = ReceiveLineSince(state, &count, startMs, lastByteMs);
    state.ReplyLength = count;
    return result;
}

// One attempt: send the command, receive a line; kLineReceived or kNoLine, counted in record.
std::uint8_t Attempt(ChannelState& state, ExchangeRecord& record) {
    if (SendCommand(state) != kSent) return kNoLine;
    const std::uint32_t sentMs = serial::ClockMs();
    if (record.Sent < kAttempts) record.SendMs[record.Sent++] = sentMs;
    std::uint32_t lastByteMs = sentMs;
    if (ReceiveReplySince(state, sentMs, &lastByteMs) != kLineReceived) return kNoLine;
    record.LastLineMs = lastByteMs;
    if (record.Lines++ == 0) record.FirstLineMs = lastByteMs;
    return kLineReceived;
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

std::uint8_t ReceiveLine(ChannelState& state, std::uint16_t* count) {
    std::uint32_t lastByteMs = 0;
    return ReceiveLineSince(state, count, serial::ClockMs(), &lastByteMs);
}

std::uint8_t SendCommand(ChannelState& state) {
    state.CommandBuffer[state.CommandLength] = kCarriageReturn;
    const auto lineLength = static_cast<std::uint16_t>(state.CommandLength + 1);
    return SendBytes(state, state.CommandBuffer, lineLength) ? kSent : kNotSent;
}

std::uint8_t ReceiveReply(ChannelState& state) {
    std::uint32_t lastByteMs = 0;
    return ReceiveReplySince(state, serial::ClockMs(), &lastByteMs);
}

std::uint8_t ExchangeCommand(ChannelState& state, ExchangeRecord& record) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (Attempt(state, record) == kLineReceived) return kLineReceived;
    }
    return kNoLine;
}

void SettleExchange(ChannelState& state, const ExchangeRecord& record, bool lastLineRejected) {
    const std::uint32_t owed = record.Sent > record.Lines ? record.Sent - record.Lines : 0;
    const std::uint32_t expected = record.Lines + owed + (lastLineRejected ? 1 : 0);
    if (expected == record.Lines) return;

    // The purge before the next send only drops what has arrived by then; an answer still on its way
    // would be taken for the answer to the next command, and every later call would stay one behind.
    std::uint64_t timeoutMs = serial::ReadTimeoutMs(state.PortHandle);
    if (timeoutMs == 0) timeoutMs = serial::kOpenReadTimeoutMs;
    // The clock wraps at 2^32 ms: every wait below must stay far inside that.
    timeoutMs = std::min<std::uint64_t>(timeoutMs, kLongestSettleTimeoutMs);
    const std::uint64_t coveredMs = kCoveredLateTimeouts * timeoutMs;
    // How late the first line came after the first command; it means something only once a line has come.
    const auto latenessOf = [&](std::uint32_t firstLineMs) {
        return std::min<std::uint64_t>(firstLineMs - record.SendMs[0], coveredMs);
    };
    std::uint32_t lines = record.Lines;
    std::uint32_t lastLineMs = record.LastLineMs;
    std::uint64_t latenessMs = lines > 0 ? latenessOf(record.FirstLineMs) : 0;
    while (lines < expected) {
        const std::uint32_t nowMs = serial::ClockMs();
        if (nowMs - record.SendMs[0] >= kSettleLimitTimeouts * timeoutMs) return;
        // A controller that answers one command at a time spaces its late answers by its lateness.
        const bool answerDue = lines < record.Sent && nowMs - record.SendMs[lines] < coveredMs + timeoutMs;
        const bool nextLineDue = lines > 0 && nowMs - lastLineMs < 2 * latenessMs + timeoutMs;
        if (!answerDue && !nextLineDue) return;
        char byte = 0;
        if (!ReceiveBytes(state, &byte, 1)) {
            // Nothing within the time-out goes on waiting; a read that fails at once means the line
            // is gone (hung up, closed), and nothing more will come.
            if (serial::ClockMs() - nowMs < timeoutMs / 2) return;
            continue;
        }
        if (byte != kLineFeed) continue;
        lastLineMs = serial::ClockMs();
        if (lines++ == 0) latenessMs = latenessOf(lastLineMs);
    }
}

std::uint8_t EstablishLink(ChannelState& state) {
    CopyChars(kLinkRequest, state.CommandBuffer, kLinkTextLength);
    state.CommandLength = kLinkTextLength;
    ExchangeRecord record;
    bool lastLineRejected = false;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        lastLineRejected = false;
        if (Attempt(state, record) != kLineReceived) continue;
        lastLineRejected = true;
        if (state.ReplyLength != kLinkTextLength) break;
        if (CompareChars(kLinkAnswer, state.ReplyBuffer, kLinkTextLength) == 0) {
            state.LinkUp = 1;
            SettleExchange(state, record, false);
            return kLinkUp;
        }
    }
    SettleExchange(state, record, lastLineRejected);
    return kLinkFailed;
}

std::uint32_t OpenLink(const DriverRequest* request) {
    ChannelState& state = *request->State;
    if (state.PortHandle != nullptr) serial::PurgeInput(state.PortHandle);
    return HostResultOfLink(EstablishLink(state));
}

} // namespace protocol
