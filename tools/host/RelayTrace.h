// The Linux relay's bookkeeping of one call (dyx_host): which bytes crossed each way and when, the
// attempts, the evidence for a diagnosis, and the trace lines. It sees only what was delivered to the
// other side, so the trace never shows a byte the line did not carry. Plain data: no descriptor, no
// clock, no lock (the relay calls it under its own), so that a table of events can test it.
#ifndef DYX_HOST_RELAY_TRACE_H
#define DYX_HOST_RELAY_TRACE_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "Diagnosis.h"

namespace host {

enum class RelayDirection { ToDevice, ToDriver };

class RelayTrace {
public:
    // `trace`: write trace lines through `writeLine`, each a whole line with its LF, such as
    // "trace 0.203493 TX \"RD DM0100\\r\" (attempt 2)". Without it only the evidence is kept.
    RelayTrace(bool trace, std::function<void(const std::string&)> writeLine);

    // A DyxMain call named `what` starts at `seconds` (since the host started), with the read
    // time-out in force; `hungUp` when the device has hung up before.
    void BeginCall(const std::string& what, std::uint32_t timeoutMs, bool hungUp, double seconds);

    // `bytes` were delivered to the side `direction` names at `seconds`. A line to the device ends at
    // its CR, one to the driver at its LF; a line is traced when it ends or the other side speaks.
    void Delivered(RelayDirection direction, std::string_view bytes, double seconds);

    // The device hung up at `seconds`; what came before it is traced first.
    void HangUp(double seconds);
    // The user asked to stop during the call.
    void Stop() { CallStopped = true; }
    bool Stopped() const { return CallStopped; }

    // The call ends at `seconds`: the trace is completed and the line part of `evidence` filled
    // (LineSeen, ReceivedBytes, NothingSent, HungUp, Stopped).
    void EndCall(double seconds, CallEvidence& evidence);

    // A note in the trace at `seconds`, such as the settings a probe tries.
    void Note(const std::string& text, double seconds);

    bool InCall() const { return Calling; }
    std::uint32_t CallTimeoutMs() const { return TimeoutMs; }

private:
    struct PendingLine {
        const char* Direction;
        char End;
        std::string Bytes;
        double FirstSeconds = 0;
    };

    void Flush(PendingLine& line);
    void Write(const std::string& line);

    const bool Trace;
    const std::function<void(const std::string&)> WriteLine;
    PendingLine Outbound;
    PendingLine Inbound;
    std::string Received;
    std::string LastSent;
    int SentAttempts = 0;
    bool SentInCall = false;
    bool AttemptReceived = false;
    bool ReceivedSinceSend = true;
    bool Calling = false;
    bool CallStopped = false;
    bool CallHungUp = false;
    std::uint32_t TimeoutMs = 0;
};

} // namespace host

#endif
