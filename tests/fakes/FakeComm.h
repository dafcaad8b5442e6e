// A recording fake of the Win32 communications calls for unit tests: every call is logged with its
// arguments, and results, input bytes and controller replies are scripted. Never sleeps.
#ifndef DYX_FAKE_COMM_H
#define DYX_FAKE_COMM_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Win32Comm.h"

namespace fake {

// One step of what a read call meets: bytes that have arrived, a time-out with nothing (the read call
// succeeds with 0 bytes), or a failing read call.
// Bytes may come DelayMs after the read that meets them starts: a read whose time-out is shorter than
// that returns nothing after its time-out, and the bytes keep the rest of their delay.
struct ReadEvent {
    enum class Kind { Bytes, Timeout, Failure } What;
    std::string Data;
    DWORD DelayMs = 0;

    static ReadEvent Bytes(std::string data) { return {Kind::Bytes, std::move(data), 0}; }
    static ReadEvent BytesAfter(DWORD delayMs, std::string data) { return {Kind::Bytes, std::move(data), delayMs}; }
    static ReadEvent Timeout() { return {Kind::Timeout, {}, 0}; }
    static ReadEvent Failure() { return {Kind::Failure, {}, 0}; }
};
using Reply = std::vector<ReadEvent>;

struct Port {
    // Calls in order, each as "Name(arg,arg,...)".
    std::vector<std::string> Calls;
    // Every WriteFile's bytes, in order.
    std::vector<std::string> Writes;
    // Input waiting now, read first to last.
    std::deque<ReadEvent> Input;
    // Consumed one per WriteFile: what arrives in answer to that write (an empty Reply is silence).
    std::deque<Reply> Replies;
    // A controller model: when set, it answers every write (given its bytes) instead of Replies.
    std::function<Reply(const std::string&)> Responder;
    // When no scripted reply is left: answer every write with this one, if set.
    bool RepeatLastReply = false;
    Reply LastReply;

    std::set<std::string> Devices = {"COM1", "COM2", "NUL"};
    std::map<HANDLE, std::string> OpenDevices; // handle -> device, for handles still open
    std::set<std::string> FailingCalls;        // names of calls that fail (return FALSE)
    DWORD ShortWriteBy = 0;                    // a write reports this many bytes fewer than asked
    DCB State{};                               // what GetCommState reports; SetCommState stores here
    COMMTIMEOUTS Timeouts{};                   // the handle's time-outs
    int HandlesMade = 0;
    int ReadCalls = 0;
    // The fake's clock (GetTickCount, not logged): it moves only when a read waits, by the bytes' delay
    // or by the read's whole time-out when nothing comes, so time-outs cost no real time.
    DWORD NowMs = 0;

    void Reset();
    // Everything handed to WriteFile, joined.
    std::string Written() const;
    // Names of the calls only, without arguments.
    std::vector<std::string> CallNames() const;
    void ClearLog();
};

// The fake behind the calls; tests reset it in their fixture.
Port& TheFake();

// Convenience: a reply line sent in one piece.
Reply Line(const std::string& text);

} // namespace fake

#endif
