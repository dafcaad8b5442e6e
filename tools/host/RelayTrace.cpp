// The Linux relay's bookkeeping of one call: attempts, evidence and trace lines (see RelayTrace.h).
#include "RelayTrace.h"

#include <cstdio>
#include <utility>

#include "ByteEscaping.h"

namespace host {
namespace {

constexpr char kCarriageReturn = '\r';
constexpr char kLineFeed = '\n';

// Six decimals, e.g. 0.203493 gives "trace 0.203493 ".
std::string Stamp(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "trace %.6f ", seconds);
    return text;
}

} // namespace

// Lines to the device end at CR and lines to the driver end at LF.
RelayTrace::RelayTrace(bool trace, std::function<void(const std::string&)> writeLine)
    : Trace(trace), WriteLine(std::move(writeLine)), Outbound{"TX", kCarriageReturn, {}}, Inbound{"RX", kLineFeed, {}} {
}

// ReceivedSinceSend starts true, so no "no reply" note can appear before the first line has been
// sent in this call.
void RelayTrace::BeginCall(const std::string& what, std::uint32_t timeoutMs, bool hungUp, double seconds) {
    Received.clear();
    AttemptReceived = false;
    CallStopped = false;
    CallHungUp = hungUp;
    LastSent.clear();
    SentAttempts = 0;
    SentInCall = false;
    ReceivedSinceSend = true;
    TimeoutMs = timeoutMs;
    Calling = true;
    Note("call: " + what, seconds);
}

void RelayTrace::Delivered(RelayDirection direction, std::string_view bytes, double seconds) {
    const bool outbound = direction == RelayDirection::ToDevice;
    PendingLine& line = outbound ? Outbound : Inbound;
    // The other direction's partial line is traced first, so the trace keeps the order in which
    // the two sides spoke.
    Flush(outbound ? Inbound : Outbound);
    // ReceivedSinceSend is false only when a flushed outbound line got no reply, so sending again
    // means the previous attempt timed out.
    if (outbound && !ReceivedSinceSend && !LastSent.empty() && Calling) {
        Note("no reply within " + std::to_string(TimeoutMs) + " ms", seconds);
    }
    if (outbound) {
        SentInCall = true;
        AttemptReceived = false;
    } else {
        // The latest attempt that received anything is the one shown in a diagnosis.
        if (!AttemptReceived) {
            Received.clear();
            AttemptReceived = true;
        }
        Received.append(bytes);
        ReceivedSinceSend = true;
    }
    for (char byte : bytes) {
        if (line.Bytes.empty()) line.FirstSeconds = seconds;
        line.Bytes += byte;
        // The End byte is kept in the traced line, which is flushed as soon as that byte is seen.
        if (byte == line.End) Flush(line);
    }
}

void RelayTrace::HangUp(double seconds) {
    Flush(Inbound);
    // A hang-up counts only during a call, but one already reported for this call is kept.
    CallHungUp = CallHungUp || Calling;
    Note("the device hung up", seconds);
}

void RelayTrace::EndCall(double seconds, CallEvidence& evidence) {
    Flush(Outbound);
    Flush(Inbound);
    // Silence is not reported as a timeout when a stop or a hang-up already explains it.
    if (SentInCall && !ReceivedSinceSend && !CallStopped && !CallHungUp) {
        Note("no reply within " + std::to_string(TimeoutMs) + " ms", seconds);
    }
    Calling = false;
    evidence.LineSeen = true;
    evidence.ReceivedBytes = Received;
    evidence.NothingSent = !SentInCall;
    evidence.HungUp = CallHungUp;
    evidence.Stopped = CallStopped;
}

void RelayTrace::Note(const std::string& text, double seconds) {
    Write(Stamp(seconds) + "-- " + text + "\n");
}

void RelayTrace::Flush(PendingLine& line) {
    if (line.Bytes.empty()) return;
    std::string note;
    if (&line == &Outbound) {
        // Sending the same bytes again counts up: "RD DM0100\r" sent three times traces its second
        // and third sends with "(attempt 2)" and "(attempt 3)", while different bytes reset the
        // count to 1.
        SentAttempts = line.Bytes == LastSent ? SentAttempts + 1 : 1;
        if (SentAttempts > 1) note = " (attempt " + std::to_string(SentAttempts) + ")";
        LastSent = line.Bytes;
        ReceivedSinceSend = false;
    }
    Write(Stamp(line.FirstSeconds) + line.Direction + " \"" + toolscommon::EscapeBytes(line.Bytes) + "\"" + note +
          "\n");
    line.Bytes.clear();
}

void RelayTrace::Write(const std::string& line) {
    if (Trace) WriteLine(line);
}

} // namespace host
