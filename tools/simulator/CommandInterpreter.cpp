// Parses and executes the controller's ASCII commands. Operands must have exactly the digit count
// the controller expects, so a host that pads, trims or mangles an address gets an error reply.
#include "CommandInterpreter.h"

#include <cstdio>

namespace simulator {
namespace {

enum class DeviceFamily { DataMemory, TemporaryMemory, Relay, Timer, Counter, HighSpeedCounter, Comparator, Trimmers };
enum class Verb { Read, WriteCurrent, WritePreset, Set, Reset };

// The operand is the prefix followed by exactly DigitCount decimal digits; a count of 0 means the
// prefix must be the whole operand.
struct OperandShape {
    std::string_view Prefix;
    unsigned DigitCount;
    DeviceFamily Family;
};

// Searched in order: the three-letter counter prefixes must be tried before the plain "C".
constexpr OperandShape kOperandShapes[] = {
    {"DM", 4, DeviceFamily::DataMemory},
    {"TM", 2, DeviceFamily::TemporaryMemory},
    {"CTH", 1, DeviceFamily::HighSpeedCounter},
    {"CTC", 1, DeviceFamily::Comparator},
    {"T", 3, DeviceFamily::Timer},
    {"C", 3, DeviceFamily::Counter},
    {"AT", 0, DeviceFamily::Trimmers},
    {"", 5, DeviceFamily::Relay},
};

// TakesValue: the operand is followed by a space and a value of exactly kValueDigits digits.
struct VerbShape {
    std::string_view Text;
    Verb Action;
    bool TakesValue;
};

constexpr VerbShape kVerbs[] = {
    {"RD", Verb::Read, false}, {"WR", Verb::WriteCurrent, true}, {"WS", Verb::WritePreset, true},
    {"ST", Verb::Set, false},  {"RS", Verb::Reset, false},
};

// Which verbs each family allows; Set and Reset share one flag.
struct FamilyVerbs {
    DeviceFamily Family;
    bool Read;
    bool WriteCurrent;
    bool WritePreset;
    bool SetReset;
};

// Data and temporary memory take only reads and writes of the current value, relays only reads,
// sets and resets, and the trimmers only reads.
constexpr FamilyVerbs kFamilyVerbs[] = {
    {DeviceFamily::DataMemory, true, true, false, false}, {DeviceFamily::TemporaryMemory, true, true, false, false},
    {DeviceFamily::Relay, true, false, false, true},      {DeviceFamily::Timer, true, true, true, true},
    {DeviceFamily::Counter, true, true, true, true},      {DeviceFamily::HighSpeedCounter, true, true, true, true},
    {DeviceFamily::Comparator, true, true, true, true},   {DeviceFamily::Trimmers, true, false, false, false},
};

constexpr unsigned kValueDigits = 5;
// Five digits can spell up to 99999, so values above this parse but are answered with a range
// error, not a command error.
constexpr unsigned kLargestValue = 65535;

struct Operand {
    DeviceFamily Family;
    // For relays the five digits hold the channel times 100 plus the bit.
    unsigned Number;
};

std::string FiveDigits(unsigned value) {
    char text[16];
    // Zero-padded to five digits: 42 becomes "00042".
    std::snprintf(text, sizeof text, "%05u", value);
    return text;
}

std::string ContactReply(const ContactDevice& device) {
    char text[32];
    // The contact, then the current and preset values: "1,00010,00100".
    std::snprintf(text, sizeof text, "%c,%05u,%05u", device.Contact ? '1' : '0', static_cast<unsigned>(device.Current),
                  static_cast<unsigned>(device.Preset));
    return text;
}

bool ParseDigits(std::string_view text, unsigned digitCount, unsigned& number) {
    // The length must be exact, so "100" for a four-digit operand fails where "0100" gives 100;
    // five digits cannot overflow an unsigned.
    if (text.size() != digitCount) return false;
    number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + static_cast<unsigned>(c - '0');
    }
    return true;
}

// The first shape whose prefix matches and whose remaining digits parse wins; a failed parse moves
// on to later shapes. "C001" passes over "CTH", "CTC" and "T" and becomes counter 1; "00105"
// matches only the empty prefix and becomes relay 105.
bool ParseOperand(std::string_view text, Operand& operand) {
    for (const OperandShape& shape : kOperandShapes) {
        if (text.substr(0, shape.Prefix.size()) != shape.Prefix) continue;
        unsigned number = 0;
        if (ParseDigits(text.substr(shape.Prefix.size()), shape.DigitCount, number)) {
            operand = Operand{shape.Family, number};
            return true;
        }
    }
    return false;
}

bool FamilyAccepts(DeviceFamily family, Verb verb) {
    for (const FamilyVerbs& row : kFamilyVerbs) {
        if (row.Family != family) continue;
        switch (verb) {
        case Verb::Read: return row.Read;
        case Verb::WriteCurrent: return row.WriteCurrent;
        case Verb::WritePreset: return row.WritePreset;
        case Verb::Set:
        case Verb::Reset: return row.SetReset;
        }
    }
    // A family missing from the table accepts no verb.
    return false;
}

// Only timers, counters, high-speed counters and comparators have a contact with current and
// preset values; null sends Execute to the word and relay cases.
ContactDevice* FindContactDevice(ControllerMemory& memory, const Operand& operand) {
    switch (operand.Family) {
    case DeviceFamily::Timer: return &memory.Timers[operand.Number];
    case DeviceFamily::Counter: return &memory.Counters[operand.Number];
    case DeviceFamily::HighSpeedCounter: return &memory.HighSpeedCounters[operand.Number];
    case DeviceFamily::Comparator: return &memory.Comparators[operand.Number];
    default: return nullptr;
    }
}

std::string TrimmerReply(const ControllerMemory& memory) {
    std::string reply;
    for (unsigned i = 0; i < kTrimmers; ++i) {
        if (i != 0) reply += ',';
        reply += FiveDigits(memory.Trimmers[i]);
    }
    return reply;
}

// AnswerCommand has already checked the verb against the family and the value against 65535, so
// the cast to a word loses nothing, and any verb other than Read on memory is a current-value
// write.
std::string Execute(ControllerMemory& memory, Verb verb, const Operand& operand, unsigned value) {
    const auto word = static_cast<std::uint16_t>(value);
    if (ContactDevice* device = FindContactDevice(memory, operand)) {
        switch (verb) {
        case Verb::Read: return ContactReply(*device);
        case Verb::WriteCurrent: device->Current = word; break;
        case Verb::WritePreset: device->Preset = word; break;
        case Verb::Set: device->Contact = true; break;
        case Verb::Reset: device->Contact = false; break;
        }
        return std::string(kReplyOk);
    }
    switch (operand.Family) {
    case DeviceFamily::DataMemory:
        if (verb == Verb::Read) return FiveDigits(memory.DataMemory[operand.Number]);
        memory.DataMemory[operand.Number] = word;
        return std::string(kReplyOk);
    case DeviceFamily::TemporaryMemory:
        if (verb == Verb::Read) return FiveDigits(memory.TemporaryMemory[operand.Number]);
        memory.TemporaryMemory[operand.Number] = word;
        return std::string(kReplyOk);
    case DeviceFamily::Relay: {
        // Relay 12307 is channel 123, bit 7.
        const unsigned channel = operand.Number / 100;
        const unsigned bit = operand.Number % 100;
        if (verb == Verb::Read) return memory.Relay(channel, bit) ? "1" : "0";
        memory.SetRelay(channel, bit, verb == Verb::Set);
        return std::string(kReplyOk);
    }
    case DeviceFamily::Trimmers: return TrimmerReply(memory);
    default: return std::string(kReplyCommandError);
    }
}

struct FixedCommand {
    std::string_view Text;
    std::string (*Answer)(ControllerMemory&);
};

// Whole commands matched exactly, before any verb parsing. "?E" prefixes a "0": error code 5 is
// answered "05". "?K" prefixes "00": model code 41 is answered "0041".
const FixedCommand kFixedCommands[] = {
    {"CR", [](ControllerMemory&) { return std::string("CC"); }},
    {"?M", [](ControllerMemory& m) { return std::string(m.Mode != 0 ? "1" : "0"); }},
    {"M0",
     [](ControllerMemory& m) {
         m.Mode = 0;
         return std::string(kReplyOk);
     }},
    {"M1",
     [](ControllerMemory& m) {
         m.Mode = 1;
         return std::string(kReplyOk);
     }},
    {"?E", [](ControllerMemory& m) { return "0" + std::to_string(m.ErrorCode); }},
    {"ER",
     [](ControllerMemory& m) {
         m.ErrorCode = 0;
         return std::string(kReplyOk);
     }},
    {"?K",
     [](ControllerMemory& m) {
         char text[8];
         std::snprintf(text, sizeof text, "00%02u", static_cast<unsigned>(m.ModelCode));
         return std::string(text);
     }},
};

// Only an exact two-letter match counts.
const VerbShape* FindVerb(std::string_view text) {
    for (const VerbShape& verb : kVerbs) {
        if (verb.Text == text) return &verb;
    }
    return nullptr;
}

} // namespace

// Any command not in kFixedCommands must be a verb, one space and an operand, plus one space and a
// value for WR and WS: "WR DM0100 01234" stores 1234 in data memory 100 and answers with kReplyOk.
std::string AnswerCommand(ControllerMemory& memory, std::string_view command) {
    for (const FixedCommand& fixed : kFixedCommands) {
        if (command == fixed.Text) return fixed.Answer(memory);
    }
    // Four characters is the shortest form: two verb letters, the space and a one-character
    // operand.
    if (command.size() < 4 || command[2] != ' ') return std::string(kReplyCommandError);
    const VerbShape* verb = FindVerb(command.substr(0, 2));
    if (verb == nullptr) return std::string(kReplyCommandError);
    std::string_view operandText = command.substr(3);
    std::string_view valueText;
    if (verb->TakesValue) {
        const std::size_t space = operandText.find(' ');
        if (space == std::string_view::npos) return std::string(kReplyCommandError);
        // The value is everything after the first space, so an extra space or a trailing character
        // makes the value's digit count wrong and gives a command error.
        valueText = operandText.substr(space + 1);
        operandText = operandText.substr(0, space);
    }
    Operand operand{};
    // A malformed operand and a verb the family does not allow both give the same command error,
    // before any range check.
    if (!ParseOperand(operandText, operand) || !FamilyAccepts(operand.Family, verb->Action)) {
        return std::string(kReplyCommandError);
    }
    unsigned value = 0;
    if (verb->TakesValue && !ParseDigits(valueText, kValueDigits, value)) return std::string(kReplyCommandError);
    if (value > kLargestValue) return std::string(kReplyRangeError);
    // The bit is the operand's last two digits; one at or past kBitsPerRelayChannel is a range
    // error even though the operand parsed.
    if (operand.Family == DeviceFamily::Relay && operand.Number % 100 >= kBitsPerRelayChannel) {
        return std::string(kReplyRangeError);
    }
    return Execute(memory, verb->Action, operand, value);
}

} // namespace simulator
