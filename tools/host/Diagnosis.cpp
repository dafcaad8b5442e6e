// The causes of failed calls, their words and exit statuses, and the decision between them.
#include "Diagnosis.h"

#include "ByteEscaping.h"

namespace host {
namespace {

constexpr std::string_view kCommandErrorReply = "E0";
constexpr std::string_view kRangeErrorReply = "E1";

std::string Quoted(std::string_view bytes) {
    return "\"" + toolscommon::EscapeBytes(bytes) + "\"";
}

} // namespace

const std::array<CauseRow, 14> kCauseRows = {{
    {Cause::Done, 0, "done"},
    {Cause::AddressRefused, 1, "the driver refused the address or data type"},
    {Cause::NoReply, 2, "no reply from the controller"},
    {Cause::UnexpectedReply, 3, "the reply does not have the expected form"},
    {Cause::ControllerCommandError, 4, "the controller answered E0: command not accepted"},
    {Cause::ControllerRangeError, 5, "the controller answered E1: value or bit out of range"},
    {Cause::HungUp, 6, "the line hung up"},
    {Cause::GarbledReply, 7, "the reply is garbled: the line's speed or framing does not match"},
    {Cause::NoSuchDevice, 10, "no such device"},
    {Cause::PermissionDenied, 11, "permission denied"},
    {Cause::PortInUse, 12, "the port is in use by another program"},
    {Cause::SettingsRefused, 13, "the device refused the line settings"},
    {Cause::PortNotOpened, 14, "the port did not open"},
    {Cause::Stopped, 130, "stopped by the user"},
}};

const CauseRow& RowFor(Cause cause) {
    for (const CauseRow& row : kCauseRows) {
        if (row.Which == cause) return row;
    }
    return kCauseRows.front();
}

bool LooksGarbled(std::string_view bytes) {
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 || byte >= 0x7F) && c != '\r' && c != '\n') return true;
    }
    return false;
}

Diagnosis DiagnoseCall(const CallEvidence& evidence, const std::string& lineSummary, std::uint32_t timeoutMs) {
    const std::string command = evidence.LastCommand.empty() ? "" : " to " + Quoted(evidence.LastCommand);
    if (evidence.Stopped) return {Cause::Stopped, "stopped by the user during the exchange" + command};
    if (evidence.Result == DYX_DONE) return {Cause::Done, "done"};
    if (evidence.NothingSent && evidence.Result == DYX_REFUSED) {
        return {Cause::AddressRefused, "the driver refused the call by itself and sent nothing: the item has no "
                                       "command for this (a write to an item that can only be read, for example)"};
    }
    if (evidence.HungUp) {
        return {Cause::HungUp, "the line hung up during the exchange" + command +
                                   ": the device went away (an adapter unplugged, or the other end closed)"};
    }
    // What the controller sent: all of it where the line was seen, else the last reply kept.
    const std::string& received = evidence.LineSeen ? evidence.ReceivedBytes : evidence.LastReply;
    if (received.empty() && evidence.Result == DYX_COMMUNICATION_FAILED) {
        return {Cause::NoReply, "no reply from the controller" + command + ": " +
                                    std::to_string(client::kAttemptsPerExchange) + " attempts, each waiting " +
                                    std::to_string(timeoutMs) + " ms, at " + lineSummary +
                                    "; check the cable, the controller's power and its port settings"};
    }
    if (evidence.LastReply == kCommandErrorReply) {
        return {Cause::ControllerCommandError,
                "the controller answered E0 (command not accepted)" + command +
                    "; the address may name an item this controller model does not have"};
    }
    if (evidence.LastReply == kRangeErrorReply) {
        return {Cause::ControllerRangeError, "the controller answered E1 (value or bit out of range)" + command};
    }
    const std::string shown = received.empty() ? evidence.LastReply : received;
    if (LooksGarbled(shown) || (evidence.LineSeen && shown.find('\n') == std::string::npos)) {
        return {Cause::GarbledReply, "the reply " + Quoted(shown) + command +
                                         " is garbled: check that the baud rate and parity (" + lineSummary +
                                         ") match the controller's, or find them with 'dyx_host probe'"};
    }
    return {Cause::UnexpectedReply, "the reply " + Quoted(shown) + command +
                                        " does not have the form this command expects; check the baud rate and "
                                        "parity (" +
                                        lineSummary + ") and that the device is a KV controller"};
}

} // namespace host
