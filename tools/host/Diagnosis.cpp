// The causes of failed calls, their words and exit statuses, and the decision between them.
#include "Diagnosis.h"

#include "ByteEscaping.h"

namespace host {
namespace {

// A controller error reply is recognised only when the last reply is exactly one of these texts.
constexpr std::string_view kCommandErrorReply = "E0";
constexpr std::string_view kRangeErrorReply = "E1";

// Escapes the bytes before quoting them, so control or non-ASCII bytes in a reply can be shown in
// the message.
std::string Quoted(std::string_view bytes) {
    return "\"" + toolscommon::EscapeBytes(bytes) + "\"";
}

// What an interactive shell or a script's shell calls itself in '$0': a login shell starts with '-',
// a shell started by its path gives the path.
constexpr std::string_view kShellNames[] = {"bash", "sh", "dash", "zsh", "ksh", "mksh", "ash", "busybox"};

// Strips a login shell's leading '-' and any path before matching the name, so "-bash" and
// "/bin/sh" both count as shell names.
bool IsShellName(std::string_view text) {
    if (!text.empty() && text.front() == '-') text.remove_prefix(1);
    const std::size_t slash = text.rfind('/');
    if (slash != std::string_view::npos) text.remove_prefix(slash + 1);
    for (std::string_view name : kShellNames) {
        if (text == name) return true;
    }
    return false;
}

bool IsLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// What '$0' can have become: a name, a login shell's "-name", or a path; never blanks or another '$'.
bool LooksLikeDollarZero(std::string_view text) {
    // The text must start with a letter, '-', '/' or '.', and must hold no blank, tab or '$';
    // otherwise it cannot be what the shell put in place of '$0'.
    if (text.empty() ||
        !(IsLetter(text.front()) || text.front() == '-' || text.front() == '/' || text.front() == '.')) {
        return false;
    }
    return text.find_first_of(" \t$") == std::string_view::npos;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

std::string SingleQuoted(const std::string& address) {
    return "'" + address + "'";
}

std::string TypedWithoutQuotes(const std::string& refused, const std::string& meant, const std::string& what) {
    return refused + " looks like " + meant + " typed without quotes: the shell replaced " + what +
           ". Quote the address in single quotes (double quotes do not stop the shell): " + SingleQuoted(meant);
}

} // namespace

// Each row gives a cause, its exit status and its words; the statuses run 0 to 7 for exchange
// outcomes, 10 to 14 for port failures, and 130 for a stop.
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

// A cause with no row falls back to the first row, Done with status 0.
const CauseRow& RowFor(Cause cause) {
    for (const CauseRow& row : kCauseRows) {
        if (row.Which == cause) return row;
    }
    return kCauseRows.front();
}

// Any control byte or byte at 0x7F or above, other than CR and LF, marks the text as garbled:
// "E0\r\n" is not garbled, while a text holding 0x85 is.
bool LooksGarbled(std::string_view bytes) {
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 || byte >= 0x7F) && c != '\r' && c != '\n') return true;
    }
    return false;
}

// The checks run in order and the first match wins: a stop comes before even a done result, a
// driver refusal with nothing sent before the line's evidence, and a hang-up before anything read
// from the line.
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
    // NoReply needs both that nothing came back and that the driver reported a communication
    // failure.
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
    // Falls back to the last reply kept, so the message has bytes to show even when nothing was
    // received this time.
    const std::string shown = received.empty() ? evidence.LastReply : received;
    // A reply read from the line with no '\n' counts as garbled even when all its bytes are
    // printable.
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

// Tries rewrites of the refused address that the shell may have caused, and returns the first hint
// whose rewrite `accepted` takes, or "" when none fits.
std::string AddressHint(const std::string& refused, const std::function<bool(const std::string&)>& accepted,
                        const std::string& shellProcessId) {
    // The address as leading letters, whatever stands between, and trailing digits.
    std::size_t lettersEnd = 0;
    while (lettersEnd < refused.size() && IsLetter(refused[lettersEnd])) ++lettersEnd;
    // Scans back over trailing digits, never past the leading letters, so letters, the middle text
    // and the digits are three separate parts.
    std::size_t digitsStart = refused.size();
    while (digitsStart > lettersEnd && IsDigit(refused[digitsStart - 1])) --digitsStart;
    // An address with no leading letters gets no hint.
    if (lettersEnd == 0) return {};
    const std::string digits = refused.substr(digitsStart);

    // These guesses apply only when the letters are followed directly by digits, with nothing
    // between them.
    if (digitsStart == lettersEnd && !digits.empty()) {
        const std::string letters = refused.substr(0, lettersEnd);
        // '$$' is the shell's process id, which started this program (or the script that did).
        if (!shellProcessId.empty() && digits.size() > shellProcessId.size() &&
            digits.compare(0, shellProcessId.size(), shellProcessId) == 0) {
            // With process id 12345 and a refused "DM123450", the digits start with the id and are
            // longer than it, so the guess is "DM$$0".
            const std::string meant = letters + "$$" + digits.substr(shellProcessId.size());
            if (accepted(meant)) {
                return TypedWithoutQuotes(refused, meant, "'$$' with its process id, " + shellProcessId);
            }
        }
        // One '$' is tried before two: "DM100" tries "DM$100" and then "DM$$100".
        for (const char* mark : {"$", "$$"}) {
            const std::string meant = letters + mark + digits;
            if (accepted(meant)) {
                return "did you mean " + SingleQuoted(meant) +
                       "? The driver's addresses have a '$' where the simulator's item names have none; keep the "
                       "single quotes in the shell";
            }
        }
        // '$1' to '$9' are the shell's arguments, which an interactive shell does not have.
        for (char argument = '1'; argument <= '9'; ++argument) {
            // An empty shell argument swallowed '$N': "DM100" tries "DM$1100" through "DM$9100".
            const std::string meant = letters + "$" + argument + digits;
            if (accepted(meant)) {
                return TypedWithoutQuotes(refused, letters + "$N" + digits,
                                          "'$N' (N a digit from 1 to 9) with its N-th argument, usually nothing") +
                       ", such as " + SingleQuoted(meant);
            }
        }
    }

    // '$0' became the shell's name or the script's path: letters, or '-' or '/', where digits must be.
    for (std::size_t split = 1; split <= lettersEnd && split < digitsStart; ++split) {
        // The middle text from each split point is taken as what replaced '$0': with "DM-bash100",
        // split 2 gives "-bash" and the guess "DM$0100".
        const std::string replacement = refused.substr(split, digitsStart - split);
        const std::string meant = refused.substr(0, split) + "$0" + digits;
        if (!LooksLikeDollarZero(replacement) || !accepted(meant)) continue;
        // Says whose text took the place of '$0': a known shell's own name, a path containing '/',
        // or else the text quoted as it stands.
        const std::string by = IsShellName(replacement)                     ? "its own name, " + replacement
                               : replacement.find('/') != std::string::npos ? "the script's path, " + replacement
                                                                            : "'" + replacement + "'";
        return TypedWithoutQuotes(refused, meant, "'$0' with " + by);
    }
    return {};
}

} // namespace host
