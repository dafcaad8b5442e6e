// Decides which faults hit a command and builds the faulty reply bytes.
#include "FaultPlan.h"

namespace simulator {

// One entry per fault kind, in the order of the FaultKind declaration; the serving loop walks this
// table in this order when it names the faults applied to a command.
const std::array<FaultOption, kFaultKindCount> kFaultOptions = {{
    {FaultKind::Silent, "silent", "ignore the command: no reply, not executed"},
    {FaultKind::WrongLength, "wrong-length", "drop the last character of the reply text"},
    {FaultKind::LongLine, "long-line", "answer with a line of 320 digits and CR LF"},
    {FaultKind::LoneLineFeed, "lone-lf", "answer with a lone LF"},
    {FaultKind::LineEndOnly, "crlf-only", "answer with CR LF only"},
    {FaultKind::MissingCarriageReturn, "no-cr", "end the reply with LF, without its CR"},
    {FaultKind::StrayBytes, "stray-bytes", "send the bytes FF 00 23 right before the reply"},
    {FaultKind::SlowPieces, "slow-pieces", "send the reply one byte at a time, --piece-gap apart"},
    {FaultKind::LateLine, "late-line", "send an unrequested line 99999 right after the reply"},
    {FaultKind::Late, "late", "reply --late-ms after the command (one command at a time)"},
    {FaultKind::StuckInput, "stuck-input", "no reply; hold the host's writes (flow control) for --stuck-ms"},
    {FaultKind::CommandError, "reply-e0", "answer E0 (command not accepted); not executed"},
    {FaultKind::RangeError, "reply-e1", "answer E1 (value or bit out of range); not executed"},
}};

// Commands up to FaultsAfter are never faulted, and the window counts from the command after them:
// with FaultsAfter 2 and FirstCommands 3, commands 3, 4 and 5 (offsets 1 to 3) are hit and command
// 6 (offset 4) is not. A window with FirstCommands 0 and Always false never applies.
bool FaultPlan::Applies(FaultKind kind, std::uint32_t commandNumber) const {
    if (commandNumber <= FaultsAfter) return false;
    const FaultWindow& window = Window(kind);
    return window.Always || commandNumber - FaultsAfter <= window.FirstCommands;
}

bool InjectsErrorReply(const FaultPlan& plan, std::uint32_t commandNumber) {
    return plan.Applies(FaultKind::CommandError, commandNumber) || plan.Applies(FaultKind::RangeError, commandNumber);
}

// The steps run in a fixed order, so faults combine. An injected error replaces the text first, so
// wrong-length turns "E0" into "E". Long-line then overwrites whatever text is left. Stray bytes
// come before everything, and the late line comes after the line end.
ShapedReply ShapeReply(const FaultPlan& plan, std::uint32_t commandNumber, std::string_view replyText) {
    const auto applies = [&](FaultKind kind) { return plan.Applies(kind, commandNumber); };
    std::string text(replyText);
    if (applies(FaultKind::CommandError)) {
        text = kInjectedCommandError;
    } else if (applies(FaultKind::RangeError)) {
        text = kInjectedRangeError;
    }
    // An empty reply stays empty rather than being shortened further.
    if (applies(FaultKind::WrongLength) && !text.empty()) text.pop_back();
    if (applies(FaultKind::LongLine)) {
        text.clear();
        // The digits cycle 0 to 9, so 320 characters are 32 runs of "0123456789".
        for (std::size_t i = 0; i < kLongLineLength; ++i) {
            text += static_cast<char>('0' + i % 10);
        }
    }
    ShapedReply shaped;
    if (applies(FaultKind::StrayBytes)) shaped.Bytes = std::string(kStrayBytes);
    // Only one line-ending fault takes effect, in this order of precedence; lone-lf and crlf-only
    // also drop the reply text entirely.
    if (applies(FaultKind::LoneLineFeed)) {
        shaped.Bytes += '\n';
    } else if (applies(FaultKind::LineEndOnly)) {
        shaped.Bytes += kLineEnd;
    } else if (applies(FaultKind::MissingCarriageReturn)) {
        shaped.Bytes += text + "\n";
    } else {
        shaped.Bytes += text + std::string(kLineEnd);
    }
    if (applies(FaultKind::LateLine)) shaped.Bytes += kLateLine;
    // Only a flag is set here; the caller spaces out the bytes.
    shaped.InPieces = applies(FaultKind::SlowPieces);
    return shaped;
}

} // namespace simulator
