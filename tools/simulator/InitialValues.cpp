// Parses "ITEM=VALUE" assignments for the simulator's initial memory, from options or a file.
#include "InitialValues.h"

#include <fstream>

namespace simulator {

// Printed under --help to describe the item names that ResolveItem accepts.
const char* const kAssignmentHelp =
    "  Items (case-insensitive): DMnnnn (0-9999), TMnn (0-99), a 5-digit relay such as 00105\n"
    "  (channel 000-999, bit 00-15; value 0 or 1), Tnnn and Cnnn (0-999), CTHn and CTCn (0-9),\n"
    "  each of those four with .current (the default), .preset or .contact (0 or 1),\n"
    "  ATn (trimmer 0-3), MODE (0 or 1), ERROR (0-9), MODEL (0-99). Values are decimal, 0-65535.\n";

namespace {

// The memory area an item names; Store and Load switch on it, and the last four kinds carry
// current, preset and contact fields.
enum class Target {
    DataMemory,
    TemporaryMemory,
    Trimmer,
    Timer,
    Counter,
    HighSpeedCounter,
    Comparator,
    Relay,
    Mode,
    ErrorCode,
    ModelCode
};
enum class Field { Current, Preset, Contact };

// Prefix is matched at the start of the upper-cased name. MaxDigits 0 means no number may follow.
// ExactDigits demands exactly MaxDigits digits. Count is the exclusive bound on the number.
// HasFields allows a .current, .preset or .contact suffix. ValueLimit is the largest value
// accepted.
struct ItemShape {
    std::string_view Prefix;
    unsigned MaxDigits;
    bool ExactDigits;
    unsigned Count;
    Target Item;
    bool HasFields;
    unsigned ValueLimit;
};

// Searched in order: "MODEL" before "MODE", and the counter prefixes before the plain "C".
constexpr ItemShape kItemShapes[] = {
    {"MODEL", 0, false, 1, Target::ModelCode, false, kModelCodeLimit},
    {"MODE", 0, false, 1, Target::Mode, false, 1},
    {"ERROR", 0, false, 1, Target::ErrorCode, false, kErrorCodeLimit},
    {"DM", 4, false, kDataMemoryWords, Target::DataMemory, false, 65535},
    {"TM", 2, false, kTemporaryMemoryWords, Target::TemporaryMemory, false, 65535},
    {"AT", 1, false, kTrimmers, Target::Trimmer, false, 65535},
    {"CTH", 1, false, kHighSpeedCounters, Target::HighSpeedCounter, true, 65535},
    {"CTC", 1, false, kComparators, Target::Comparator, true, 65535},
    {"T", 3, false, kTimers, Target::Timer, true, 65535},
    {"C", 3, false, kCounters, Target::Counter, true, 65535},
    {"", 5, true, kRelayChannels * 100, Target::Relay, false, 1},
};

struct FieldName {
    std::string_view Suffix;
    Field Which;
};

// The suffixes are upper case because they are compared after UpperCase.
constexpr FieldName kFieldNames[] = {
    {".CURRENT", Field::Current},
    {".PRESET", Field::Preset},
    {".CONTACT", Field::Contact},
};

// Accepts only 1 to maxDigits decimal digits, with no sign or blanks; leading zeros are allowed,
// so "00042" gives 42. The digit cap keeps the number small: five digits reach at most 99999. On
// failure `number` may hold a partial value.
bool ParseNumber(std::string_view text, unsigned maxDigits, unsigned long& number) {
    if (text.empty() || text.size() > maxDigits) return false;
    number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + static_cast<unsigned long>(c - '0');
    }
    return true;
}

// Folds only ASCII a to z; other bytes pass through unchanged.
std::string UpperCase(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

// CR is trimmed as well, so lines from CRLF files read by getline lose their trailing CR; a
// blank-only text gives an empty view.
std::string_view Trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Only the four contact-bearing targets reach this; the default branch serves Comparator.
ContactDevice& ContactDeviceOf(ControllerMemory& memory, Target item, unsigned number) {
    switch (item) {
    case Target::Timer: return memory.Timers[number];
    case Target::Counter: return memory.Counters[number];
    case Target::HighSpeedCounter: return memory.HighSpeedCounters[number];
    default: return memory.Comparators[number];
    }
}

// The caller has already checked the value against the item's limit before the narrowing casts. A
// relay number splits into channel and bit, so 105 gives channel 1, bit 5.
void Store(ControllerMemory& memory, Target item, Field field, unsigned number, unsigned value) {
    const auto word = static_cast<std::uint16_t>(value);
    switch (item) {
    case Target::DataMemory: memory.DataMemory[number] = word; return;
    case Target::TemporaryMemory: memory.TemporaryMemory[number] = word; return;
    case Target::Trimmer: memory.Trimmers[number] = word; return;
    case Target::Relay: memory.SetRelay(number / 100, number % 100, value != 0); return;
    case Target::Mode: memory.Mode = static_cast<std::uint8_t>(value); return;
    case Target::ErrorCode: memory.ErrorCode = static_cast<std::uint8_t>(value); return;
    case Target::ModelCode: memory.ModelCode = static_cast<std::uint8_t>(value); return;
    case Target::Timer:
    case Target::Counter:
    case Target::HighSpeedCounter:
    // These targets fall through to the per-device field below.
    case Target::Comparator: break;
    }
    ContactDevice& device = ContactDeviceOf(memory, item, number);
    if (field == Field::Current) {
        device.Current = word;
    } else if (field == Field::Preset) {
        device.Preset = word;
    } else {
        device.Contact = value != 0;
    }
}

// Mirrors Store: the same selection, with relay bits and contacts read back as 0 or 1.
unsigned Load(const ControllerMemory& memory, Target item, Field field, unsigned number) {
    switch (item) {
    case Target::DataMemory: return memory.DataMemory[number];
    case Target::TemporaryMemory: return memory.TemporaryMemory[number];
    case Target::Trimmer: return memory.Trimmers[number];
    case Target::Relay: return memory.Relay(number / 100, number % 100) ? 1 : 0;
    case Target::Mode: return memory.Mode;
    case Target::ErrorCode: return memory.ErrorCode;
    case Target::ModelCode: return memory.ModelCode;
    case Target::Timer:
    case Target::Counter:
    case Target::HighSpeedCounter:
    case Target::Comparator: break;
    }
    ControllerMemory& shared = const_cast<ControllerMemory&>(memory); // ContactDeviceOf only selects
    const ContactDevice& device = ContactDeviceOf(shared, item, number);
    if (field == Field::Current) return device.Current;
    return field == Field::Preset ? device.Preset : (device.Contact ? 1 : 0);
}

// One item of the memory, named as in an assignment.
struct ItemReference {
    Target Item = Target::DataMemory;
    Field Which = Field::Current;
    unsigned Number = 0;
    // The largest value the item accepts: the shape's ValueLimit, or 1 for a .contact field.
    unsigned Limit = 0;
};

// Resolves an item name (with an optional .current/.preset/.contact); false with a reason in `error`.
bool ResolveItem(std::string_view itemName, const std::string& original, ItemReference& reference, std::string& error) {
    // The name is trimmed and upper-cased first, so "t005.preset" becomes "T005.PRESET" and is
    // split into "T005" and Preset.
    std::string name = UpperCase(Trim(itemName));
    Field field = Field::Current;
    bool fieldGiven = false;
    for (const FieldName& fieldName : kFieldNames) {
        // The name must be longer than the suffix, so a bare ".PRESET" keeps its text and ends up
        // as an unknown item.
        if (name.size() > fieldName.Suffix.size() &&
            std::string_view(name).substr(name.size() - fieldName.Suffix.size()) == fieldName.Suffix) {
            field = fieldName.Which;
            fieldGiven = true;
            name.resize(name.size() - fieldName.Suffix.size());
            break;
        }
    }

    // The first shape whose prefix and digits both fit decides the result, including its error. A
    // shape with a matching prefix but unfitting digits is skipped: "CTH1" fails the digits of the
    // plain "C" shape.
    for (const ItemShape& shape : kItemShapes) {
        // On a name shorter than the prefix, substr yields a shorter view, which does not compare
        // equal; the empty relay prefix matches every name.
        if (std::string_view(name).substr(0, shape.Prefix.size()) != shape.Prefix) continue;
        const std::string_view digits = std::string_view(name).substr(shape.Prefix.size());
        unsigned long number = 0;
        if (shape.MaxDigits == 0) {
            if (!digits.empty()) continue;
        } else if (!ParseNumber(digits, shape.MaxDigits, number) ||
                   (shape.ExactDigits && digits.size() != shape.MaxDigits)) {
            continue;
        }
        if (fieldGiven && !shape.HasFields) {
            error = "\"" + original + "\": this item has no .current, .preset or .contact";
            return false;
        }
        // Count bounds the whole number, and hence the relay channel; for relays the last two
        // digits are the bit, and only bits below kBitsPerRelayChannel are accepted.
        if (number >= shape.Count || (shape.Item == Target::Relay && number % 100 >= kBitsPerRelayChannel)) {
            error = "\"" + original + "\": address out of range";
            return false;
        }
        reference.Item = shape.Item;
        reference.Which = field;
        reference.Number = static_cast<unsigned>(number);
        reference.Limit = field == Field::Contact ? 1 : shape.ValueLimit;
        return true;
    }
    error = "\"" + original + "\": unknown item";
    return false;
}

} // namespace

// The text is split at the first '='. The item part is resolved and the value part is trimmed and
// parsed; memory is only written once both pass. Example: "T005.preset = 100" stores 100 into the
// preset of timer 5.
bool ApplyAssignment(ControllerMemory& memory, std::string_view assignment, std::string& error) {
    const std::size_t equals = assignment.find('=');
    if (equals == std::string_view::npos) {
        error = "\"" + std::string(assignment) + "\" is not of the form ITEM=VALUE";
        return false;
    }
    const std::string original(assignment);
    ItemReference reference;
    if (!ResolveItem(assignment.substr(0, equals), original, reference, error)) return false;
    unsigned long value = 0;
    // Up to five digits are parsed, so 65536 to 99999 get past ParseNumber and are rejected here
    // by the limit.
    if (!ParseNumber(Trim(assignment.substr(equals + 1)), 5, value) || value > reference.Limit) {
        error = "\"" + original + "\": the value must be a decimal number from 0 to " + std::to_string(reference.Limit);
        return false;
    }
    Store(memory, reference.Item, reference.Which, reference.Number, static_cast<unsigned>(value));
    return true;
}

bool StepItem(ControllerMemory& memory, std::string_view item, std::string& error) {
    ItemReference reference;
    if (!ResolveItem(item, std::string(item), reference, error)) return false;
    const unsigned value = Load(memory, reference.Item, reference.Which, reference.Number);
    // A value at or above the limit wraps to 0, so a bit toggles (1 to 0, 0 to 1), MODE
    // alternates, and a word goes from 65535 to 0. A stored value above the limit also restarts at
    // 0.
    Store(memory, reference.Item, reference.Which, reference.Number, value >= reference.Limit ? 0 : value + 1);
    return true;
}

bool ApplyAssignmentFile(ControllerMemory& memory, const std::string& path, std::string& error) {
    std::ifstream file(path);
    if (!file) {
        error = "cannot read " + path;
        return false;
    }
    std::string line;
    unsigned lineNumber = 0;
    while (std::getline(file, line)) {
        ++lineNumber;
        const std::string_view content = Trim(line);
        // Comment detection looks at the first non-blank character, because the line is trimmed
        // first.
        if (content.empty() || content.front() == '#') continue;
        // Assignments from earlier lines stay applied when a later line fails; the error is
        // prefixed with path and line number, as in "init.txt:7: ...".
        if (!ApplyAssignment(memory, content, error)) {
            error = path + ":" + std::to_string(lineNumber) + ": " + error;
            return false;
        }
    }
    return true;
}

} // namespace simulator
