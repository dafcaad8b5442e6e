// Why a call of dyx_host failed, in words a person can act on, with an exit status of its own for
// each cause. The driver reports only 0, 1 or 2; the causes come from what the host saw itself: the
// last command and reply in the ChannelState, the bytes that crossed the line, a hang-up, a stop.
#ifndef DYX_HOST_DIAGNOSIS_H
#define DYX_HOST_DIAGNOSIS_H

#include <array>
#include <cstdint>
#include <functional>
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

// For an address the driver refused: a hint when it looks like one the driver takes after the shell
// expanded a '$' in it (typed without quotes: '$0' became the shell's name or the script's path, '$$'
// its process id, '$1' to '$9' usually nothing), or when it is the simulator's form of an accepted
// address without the '$' (DM0100 for DM$0100). Every address suggested is one `accepted` takes (the
// driver's code 3 with the data type the address would get). `shellProcessId` is the id of the
// process that started this one, which is what an unquoted '$$' becomes; empty when unknown.
// Returns an empty text when nothing fits.
std::string AddressHint(const std::string& refused, const std::function<bool(const std::string&)>& accepted,
                        const std::string& shellProcessId);

} // namespace host

#endif
