// Parses dyx_host's command line.
#include "HostOptions.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <utility>
#include <vector>

#include "Diagnosis.h"
#include "ExitStatus.h"
#include "DyxVersion.h"
#include "NumberParsing.h"
#include "PortLine.h"
#include "ResultWords.h"

namespace host {
namespace {

// The help text calls these data types word (0) and bit (6).
constexpr std::uint32_t kWordType = 0;
constexpr std::uint32_t kBitType = 6;
// By default an address of exactly this length is a bit: RD$00105 and M$$00000 have 8 characters,
// while DM$1234 has 7 and is a word.
constexpr std::size_t kBitAddressLength = 8;
// 86,400,000 ms is 24 hours.
constexpr std::uint64_t kLongestIntervalMs = 86400000;
constexpr std::uint16_t kLargestValue = 65535;

// The argument counts exclude the command name itself. NeedsPort makes --port required.
struct CommandShape {
    std::string_view Name;
    HostCommand Command;
    std::size_t FewestArguments;
    std::size_t MostArguments;
    bool NeedsPort;
};

// Used as MostArguments, it puts no upper limit on the argument count.
constexpr std::size_t kAnyNumber = std::numeric_limits<std::size_t>::max();

// Write's two arguments are the address and the value.
constexpr CommandShape kCommands[] = {
    {"describe", HostCommand::Describe, 0, 0, false},   {"check", HostCommand::Check, 1, kAnyNumber, false},
    {"read", HostCommand::Read, 1, kAnyNumber, true},   {"write", HostCommand::Write, 2, 2, true},
    {"watch", HostCommand::Watch, 1, kAnyNumber, true}, {"probe", HostCommand::Probe, 0, 0, true},
};

// Options that take no value.
struct FlagOption {
    std::string_view Name;
    bool HostOptions::*Field;
};

// Each flag sets its field through a pointer-to-member when the flag is seen.
constexpr FlagOption kFlagOptions[] = {
    {"--trace", &HostOptions::Trace},
    {"--keep-going", &HostOptions::KeepGoing},
    {"--csv", &HostOptions::Csv},
};

using toolscommon::ParseNumber;

// "word" and "bit" map to the two constants. Any other text must parse as a number over the full
// 32-bit range.
bool ParseDataType(const std::string& text, std::optional<std::uint32_t>& dataType) {
    if (text == "word") {
        dataType = kWordType;
        return true;
    }
    if (text == "bit") {
        dataType = kBitType;
        return true;
    }
    return ParseNumber(text, 0, std::numeric_limits<std::uint32_t>::max(), dataType);
}

// The most addresses one range may expand to, in either form.
constexpr std::size_t kLargestRange = 1000;
constexpr std::string_view kRangeMark = "..";

// Splits an address into its text and its trailing decimal digits; false when it ends in no digit.
bool SplitNumbered(const std::string& address, std::string& prefix, std::string& digits) {
    // Finds the last non-digit, so for "DM$0100" the prefix is "DM$" and the digits are "0100". An
    // all-digit address gets an empty prefix. Ending in no digit, or in more than nine, is
    // refused; nine digits always fit an unsigned long for stoul.
    const std::size_t last = address.find_last_not_of("0123456789");
    const std::size_t start = last == std::string::npos ? 0 : last + 1;
    if (start == address.size() || address.size() - start > 9) return false;
    prefix = address.substr(0, start);
    digits = address.substr(start);
    return true;
}

// Appends the addresses `text` stands for: itself, or every address of a range FIRST..LAST or
// FIRST..+COUNT, which count up the trailing digits of FIRST and keep their width (DM$0100..DM$0109,
// DM$0100..+10). False with a message in `error` for a range that cannot be counted.
bool ExpandAddress(const std::string& text, std::vector<std::string>& addresses, std::string& error) {
    // Only the first ".." splits the text. Text without one is taken as a single address,
    // unchecked here.
    const std::size_t mark = text.find(kRangeMark);
    if (mark == std::string::npos) {
        addresses.push_back(text);
        return true;
    }
    const std::string first = text.substr(0, mark);
    const std::string rest = text.substr(mark + kRangeMark.size());
    std::string prefix;
    std::string digits;
    // Set in advance so every early false return carries it; cleared on success.
    error = "the range " + text +
            " must be FIRST..LAST with the same text before equally many digits, or "
            "FIRST..+COUNT, with at most 1000 addresses";
    if (!SplitNumbered(first, prefix, digits) || rest.empty()) return false;
    const unsigned long firstNumber = std::stoul(digits);
    std::uint64_t count = 0;
    if (rest.front() == '+') {
        // +COUNT must be 1 to 1000.
        if (!ParseNumber(rest.substr(1), 1, kLargestRange, count)) return false;
    } else {
        std::string lastPrefix;
        std::string lastDigits;
        // LAST must have as many digits as FIRST, so DM$0100..DM$109 is refused.
        if (!SplitNumbered(rest, lastPrefix, lastDigits) || lastDigits.size() != digits.size()) return false;
        // Prefixes are compared without regard to case, so dm$0100..DM$0109 is taken, and the
        // expansion uses FIRST's prefix. Prefixes of unequal length skip this loop and are refused
        // just below.
        for (std::size_t i = 0; i < prefix.size() && lastPrefix.size() == prefix.size(); ++i) {
            if (std::toupper(static_cast<unsigned char>(prefix[i])) !=
                std::toupper(static_cast<unsigned char>(lastPrefix[i]))) {
                return false;
            }
        }
        const unsigned long lastNumber = std::stoul(lastDigits);
        // A LAST below FIRST is refused, and a span of 1000 or more is refused, so at most 1000
        // addresses result.
        if (lastPrefix.size() != prefix.size() || lastNumber < firstNumber ||
            lastNumber - firstNumber >= kLargestRange) {
            return false;
        }
        count = lastNumber - firstNumber + 1;
    }
    // Leading zeros keep FIRST's width: DM$0100..+3 gives DM$0100, DM$0101 and DM$0102. Counting
    // past the width, as with DM$99..+5 reaching 100, returns false.
    for (std::uint64_t i = 0; i < count; ++i) {
        std::string number = std::to_string(firstNumber + i);
        if (number.size() > digits.size()) return false;
        addresses.push_back(prefix + std::string(digits.size() - number.size(), '0') + number);
    }
    error.clear();
    return true;
}

// Which commands take which options: a given option that its command does not use is refused.
constexpr unsigned Bit(HostCommand command) {
    // One bit per command, taken from its enum value.
    return 1U << static_cast<unsigned>(command);
}
constexpr unsigned kPortCommands = Bit(HostCommand::Read) | Bit(HostCommand::Write) | Bit(HostCommand::Watch);

struct OptionUse {
    std::string_view Name;
    unsigned Commands;
};

// Options absent here, such as --library, serve every command. Probe takes neither --baud nor the
// other framing options, since it chooses its own.
constexpr OptionUse kOptionUses[] = {
    {"--type", Bit(HostCommand::Check) | kPortCommands},
    {"--port", kPortCommands | Bit(HostCommand::Probe)},
    {"--baud", kPortCommands},
    {"--data-bits", kPortCommands},
    {"--parity", kPortCommands},
    {"--stop-bits", kPortCommands},
    {"--timeout", kPortCommands | Bit(HostCommand::Probe)},
    {"--trace", kPortCommands | Bit(HostCommand::Probe)},
    {"--keep-going", Bit(HostCommand::Read)},
    {"--interval", Bit(HostCommand::Watch)},
    {"--count", Bit(HostCommand::Watch)},
    {"--csv", Bit(HostCommand::Watch)},
};

// Besides --library, these rows are also the set of known options that take a value.
bool HasUseRow(const std::string& option) {
    for (const OptionUse& use : kOptionUses) {
        if (use.Name == option) return true;
    }
    return false;
}

// Options without a row here (such as --library) serve every command.
bool CommandTakes(HostCommand command, const std::string& option) {
    for (const OptionUse& use : kOptionUses) {
        if (use.Name == option) return (use.Commands & Bit(command)) != 0;
    }
    return true;
}

// Applies one option that takes a value; an empty result means it was accepted.
std::string ApplyOption(const std::string& option, const std::string& value, HostOptions& options) {
    // Line-setting options are handled by the line-settings code, which returns its own message.
    if (client::IsLineSettingOption(option)) return client::ApplyLineSetting(option, value, options.Line);
    if (option == "--library") {
        options.LibraryPath = value;
    } else if (option == "--port") {
        options.Port = value;
    } else if (option == "--type") {
        if (!ParseDataType(value, options.DataType)) return "--type takes word, bit or a data type number";
    } else if (option == "--interval") {
        if (!ParseNumber(value, 1, kLongestIntervalMs, options.IntervalMs)) {
            return "--interval takes milliseconds from 1 to " + std::to_string(kLongestIntervalMs);
        }
    } else if (option == "--count") {
        if (!ParseNumber(value, 1, std::numeric_limits<std::uint32_t>::max(), options.Count)) {
            return "--count takes a number of polls, at least 1";
        }
    } else {
        return "unknown option " + option;
    }
    return {};
}

} // namespace

// One pass applies options wherever they appear and gathers positional arguments. After that come
// the command lookup, the argument count, --port, the write value, which options the command
// takes, and range expansion. --help returns at once, but only if no earlier option failed.
bool ParseHostOptions(const std::vector<std::string>& arguments, HostOptions& options, std::string& error) {
    std::vector<std::string> positional;
    std::vector<std::string> given;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--help" || argument == "-h") {
            options.ShowHelp = true;
            return true;
        }
        // Anything not starting with "--" is positional, including "-x" and negative numbers.
        if (argument.rfind("--", 0) != 0) {
            positional.push_back(argument);
            continue;
        }
        // --option=value is the same as --option value.
        const std::size_t equals = argument.find('=');
        const std::string name = argument.substr(0, equals);
        given.push_back(name);
        bool flag = false;
        for (const FlagOption& option : kFlagOptions) {
            if (option.Name == name) {
                options.*option.Field = true;
                flag = true;
            }
        }
        if (flag) {
            // A flag given a value, such as --trace=1, is refused.
            if (equals != std::string::npos) {
                error = name + " takes no value";
                return false;
            }
            continue;
        }
        // Unknown names are refused before any value is consumed.
        if (name != "--library" && !HasUseRow(name)) {
            error = "unknown option " + name;
            return false;
        }
        // A value option as the last argument, with no "=", has nothing to take.
        if (equals == std::string::npos && i + 1 >= arguments.size()) {
            error = argument + " needs a value";
            return false;
        }
        // The value is the text after the first '=', or else the next argument, which is consumed
        // even if it starts with "--".
        error = ApplyOption(name, equals != std::string::npos ? argument.substr(equals + 1) : arguments[++i], options);
        if (!error.empty()) return false;
    }
    if (positional.empty()) {
        error = "no command given (describe, check, read, write, watch or probe)";
        return false;
    }
    const CommandShape* shape = nullptr;
    for (const CommandShape& candidate : kCommands) {
        // Matched exactly, with case significant.
        if (candidate.Name == positional.front()) shape = &candidate;
    }
    if (shape == nullptr) {
        error = "unknown command \"" + positional.front() + "\"";
        return false;
    }
    options.Command = shape->Command;
    // Ranges still count as one argument here: "read DM$0100..+5" has one.
    const std::size_t argumentCount = positional.size() - 1;
    if (argumentCount < shape->FewestArguments || argumentCount > shape->MostArguments) {
        error = "wrong number of arguments for " + std::string(shape->Name);
        return false;
    }
    if (shape->NeedsPort && options.Port.empty()) {
        error = std::string(shape->Name) + " needs --port";
        return false;
    }
    if (shape->Command == HostCommand::Write) {
        // The value is the third positional argument. The bit check uses the data type of the
        // address. The value is then popped so that only the address is expanded.
        if (!ParseNumber(positional[2], 0, kLargestValue, options.Value)) {
            error = "the value to write must be a number from 0 to 65535";
            return false;
        }
        if (DataTypeFor(options, positional[1]) == kBitType && options.Value > 1) {
            error = "a bit takes only 0 or 1";
            return false;
        }
        positional.pop_back();
    }
    // This check can only happen once the command is known, because flags and values were applied
    // during the first pass.
    for (const std::string& name : given) {
        if (!CommandTakes(shape->Command, name)) {
            error = name + " is not an option of " + std::string(shape->Name);
            return false;
        }
    }
    options.Addresses.clear();
    for (auto address = positional.begin() + 1; address != positional.end(); ++address) {
        if (!ExpandAddress(*address, options.Addresses, error)) return false;
    }
    // A write address given as a range expands to more than one address and is refused.
    if (shape->Command == HostCommand::Write && options.Addresses.size() != 1) {
        error = "write takes one address, not a range";
        return false;
    }
    return true;
}

// --type applies to every address; otherwise the length rule decides each one.
std::uint32_t DataTypeFor(const HostOptions& options, const std::string& address) {
    if (options.DataType) return *options.DataType;
    return address.size() == kBitAddressLength ? kBitType : kWordType;
}

// Matches anywhere on the command line. main checks this before parsing, so --version wins over
// --help and over any usage error.
bool AsksForVersion(const std::vector<std::string>& arguments) {
    for (const std::string& argument : arguments) {
        if (argument == "--version") return true;
    }
    return false;
}

std::string HostVersion() {
    return "dyx_host " DYX_VERSION_STRING "\n";
}

std::string HostUsage() {
    std::string usage =
        "Usage: dyx_host COMMAND [ARGUMENT]... [OPTION]...\n"
        "Loads the KV serial driver library and calls its entry point DyxMain, as a host runtime does.\n"
        "\n"
        "Commands:\n"
        "  describe                   show the driver's name, banner, state size and default line settings\n"
        "  check ADDRESS...           check addresses against a data type (needs no port)\n"
        "  read ADDRESS...            read items from the controller and print their values\n"
        "  write ADDRESS VALUE        write VALUE (0-65535) to one item; a bit takes 0 (reset) or\n"
        "                             1 (set)\n"
        "  watch ADDRESS...           poll items every --interval: a live table on a terminal,\n"
        "                             else a line per change; until Ctrl-C, SIGTERM or --count polls;\n"
        "                             a port that went away is opened again when it is back\n"
        "  probe                      find the line settings the controller answers at (57600 down\n"
        "                             to 9600 baud), then show its model, mode and error code\n"
        "read, write, watch and probe open the channel (PortEnabled 1), do the link handshake, make\n"
        "their transactions and close the channel again. Every address is checked (code 3) before the\n"
        "port is touched. The first Ctrl-C stops after the current call and closes the channel; a\n"
        "second ends the program at once.\n"
        "\n"
        "Addresses are those of the driver, such as DM$1234 (data memory word), TM$0012, RD$00105\n"
        "(relay bit), RTR0005 / RTP0005 (timer current / preset), RCR0012 / RCP0012 (counter),\n"
        "RHR0001, RC10003, AT00000, ER$0000, RK$0000, M$$00000 (the operating mode, a bit).\n"
        "A range counts up the trailing digits: DM$0100..DM$0109, or DM$0100..+10 for ten addresses.\n"
        "Quote them in the shell in single quotes: '$' is special there, in double quotes too.\n"
        "\n"
        "Options:\n"
        "  --type word|bit|N          data type of every address: word (0), bit (6) or a number\n"
        "                             (decimal or 0x hex); by default an 8-character address is a\n"
        "                             bit and any other a word\n"
        "  --port NAME                serial device: ";
    usage += PlatformHelp().PortText;
    usage += client::LineSettingsHelp("use none on a\npseudo-terminal");
    usage += "  --timeout MS               read time-out per byte, in milliseconds, rounded up to 10 ms\n"
             "                             (default and 0: the driver's own, " +
             client::DriverDefaultWords().Timeout +
             ")\n"
             "  --interval MS              watch: time between polls (default " +
             std::to_string(kDefaultIntervalMs) +
             ")\n"
             "  --count N                  watch: stop after N polls\n"
             "  --csv                      watch: print seconds,address,value,status,time lines for\n"
             "                             spreadsheets: seconds since the start, and the local time\n"
             "                             (ISO 8601 with the offset from UTC) at the end\n"
             "  --keep-going               read: go on with the next address after a failure\n"
             "  --trace                    print every line sent and received on standard error, with\n"
             "                             times, escaped as in the simulator's transcript\n"
             "  --library PATH             the driver library to load (default: ";
    usage += PlatformHelp().LibraryText;
    usage += "  --help                     show this text\n"
             "  --version                  show the version and stop\n"
             "Options may also be given as --option=value.\n"
             "\n"
             "Exit status, one for each cause:\n";
    // Three fixed statuses plus one per cause row, sorted by status and then words.
    std::vector<std::pair<int, std::string>> statuses = {
        {client::kExitUsage, "usage error"},
        {client::kExitLibraryUnavailable, "the driver library could not be loaded"},
        {kExitUnknownResult, "the driver returned a result it does not define"},
    };
    for (const CauseRow& row : kCauseRows) statuses.emplace_back(row.ExitStatus, row.Words);
    std::sort(statuses.begin(), statuses.end());
    for (const auto& [exitStatus, words] : statuses) {
        std::string status = "  " + std::to_string(exitStatus);
        // Pads to seven columns: "  12" becomes "  12   ", then the words follow.
        status.resize(7, ' ');
        usage += status + words + "\n";
    }
    usage += "With several addresses the first failure decides; watch exits with that of its last poll.\n";
    return usage;
}

} // namespace host
