// Why a call of dyx_host failed, in words a person can act on, with an exit status of its own for
// each cause. The driver reports only 0, 1 or 2; the causes come from what the host saw itself: the
// last command and reply in the ChannelState, the bytes that crossed the line, a hang-up, a stop.
#ifndef DYX_HOST_DIAGNOSIS_H
#define DYX_HOST_DIAGNOSIS_H

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "DriverChannel.h"
#include "DyxDriver.h"

namespace host {

enum class Cause {
    Done,
    AddressRefused,
    NoReply,
    UnexpectedReply,
    ControllerCommandError,
    ControllerRangeError,
    HungUp,
    GarbledReply,
    NoSuchDevice,
    PermissionDenied,
    PortInUse,
    SettingsRefused,
    PortNotOpened,
    Stopped,
};

struct CauseRow {
    Cause Which;
    int ExitStatus;
    const char* Words; // the cause in a few words; the message adds the details of the case
};

// One row per cause, each with its own exit status.
extern const std::array<CauseRow, 14> kCauseRows;

const CauseRow& RowFor(Cause cause);

// What is known about one failed call: its result, the last command and reply the ChannelState
// holds, and what the host saw of the line during the call.
struct CallEvidence {
    std::uint32_t Result = DYX_DONE;
    bool ItemCall = false;     // a read or write (whose address was checked first), not the link
    std::string LastCommand;   // CommandBuffer up to CommandLength, without its CR
    std::string LastReply;     // ReplyBuffer as the driver kept it (see client::ReplyFromState)
    bool NothingSent = false;  // the call sent no byte: the driver refused it by itself
    bool LineSeen = false;     // true when the bytes below are all the call received (the Linux relay)
    std::string ReceivedBytes; // what the controller sent in the latest attempt that received anything
    bool HungUp = false;
    bool Stopped = false;
};

struct Diagnosis {
    Cause Which = Cause::Done;
    std::string Message;
};

// Decides the cause of a call's outcome. `lineSummary` describes the line settings and `timeoutMs`
// the read time-out in force, both for the message on a silent controller.
Diagnosis DiagnoseCall(const CallEvidence& evidence, const std::string& lineSummary, std::uint32_t timeoutMs);

// True for bytes a controller at the right speed never sends in a reply: anything outside printable
// ASCII other than CR and LF.
bool LooksGarbled(std::string_view bytes);

} // namespace host

#endif
