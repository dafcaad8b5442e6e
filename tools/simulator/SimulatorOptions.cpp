// Parses the simulator's command line: initial values, pacing, transcript and fault switches.
#include "SimulatorOptions.h"

#include "DyxVersion.h"
#include "InitialValues.h"
#include "NumberParsing.h"

namespace simulator {
namespace {

constexpr std::uint32_t kLargestBaud = 4000000;
constexpr std::uint32_t kLargestDelayMs = 600000;
// This bound also caps the seed and the FirstCommands count of every fault window.
constexpr std::uint32_t kLargestCount = 1000000000;
constexpr std::uint32_t kLargestPercent = 100;
constexpr std::uint32_t kLargestFloodRate = 10000000;

// The options that take a number: the range of each and the field it sets.
struct NumberOption {
    const char* Name;
    std::uint32_t Smallest;
    std::uint32_t Largest;
    // This returns a reference to the field inside the given options, so one table row both ranges
    // and stores a value. Each captureless lambda below converts to this pointer type.
    std::uint32_t& (*Field)(SimulatorOptions& options);
};

// --baud, --hang-up-at and --vanish-after start at 1, so 0 can only come from leaving the option
// out. For Baud that 0 means no pacing.
const NumberOption kNumberOptions[] = {
    {"--reply-delay", 0, kLargestDelayMs, [](SimulatorOptions& o) -> std::uint32_t& { return o.ReplyDelayMs; }},
    {"--baud", 1, kLargestBaud, [](SimulatorOptions& o) -> std::uint32_t& { return o.Baud; }},
    {"--piece-gap", 0, kLargestDelayMs, [](SimulatorOptions& o) -> std::uint32_t& { return o.Faults.PieceGapMs; }},
    {"--late-ms", 0, kLargestDelayMs, [](SimulatorOptions& o) -> std::uint32_t& { return o.Faults.LateMs; }},
    {"--stuck-ms", 0, kLargestDelayMs, [](SimulatorOptions& o) -> std::uint32_t& { return o.Faults.StuckMs; }},
    {"--lose-percent", 0, kLargestPercent, [](SimulatorOptions& o) -> std::uint32_t& { return o.Faults.LosePercent; }},
    {"--repeat-percent", 0, kLargestPercent,
     [](SimulatorOptions& o) -> std::uint32_t& { return o.Faults.RepeatPercent; }},
    {"--late-random-ms", 0, kLargestDelayMs,
     [](SimulatorOptions& o) -> std::uint32_t& { return o.Faults.LateRandomMs; }},
    {"--late-percent", 0, kLargestPercent, [](SimulatorOptions& o) -> std::uint32_t& { return o.Faults.LatePercent; }},
    {"--seed", 0, kLargestCount, [](SimulatorOptions& o) -> std::uint32_t& { return o.Faults.Seed; }},
    {"--flood", 0, kLargestFloodRate,
     [](SimulatorOptions& o) -> std::uint32_t& { return o.Faults.FloodBytesPerSecond; }},
    {"--faults-after", 0, kLargestCount, [](SimulatorOptions& o) -> std::uint32_t& { return o.Faults.FaultsAfter; }},
    {"--hang-up-at", 1, kLargestCount, [](SimulatorOptions& o) -> std::uint32_t& { return o.Faults.HangUpAt; }},
    {"--vanish-after", 1, kLargestCount, [](SimulatorOptions& o) -> std::uint32_t& { return o.Faults.VanishAfter; }},
    {"--vanish-ms", 0, kLargestDelayMs, [](SimulatorOptions& o) -> std::uint32_t& { return o.Faults.VanishMs; }},
};

// This is a linear search on the full name with its "--" prefix. Fault names, unlike these, are
// looked up without the dashes.
const NumberOption* FindNumberOption(const std::string& name) {
    for (const NumberOption& option : kNumberOptions) {
        if (name == option.Name) return &option;
    }
    return nullptr;
}

// The options that take another value than a number.
constexpr const char* kValueOptions[] = {"--link", "--log", "--set", "--init", "--ramp", "--toggle"};

// Names here are compared bare, so callers strip "--" and any "-always" suffix first.
const FaultOption* FindFault(const std::string& name) {
    for (const FaultOption& fault : kFaultOptions) {
        if (name == fault.Name) return &fault;
    }
    return nullptr;
}

} // namespace

// Arguments are read once, left to right. A repeated number option keeps its last value, while
// --set and --init apply to Memory in the order given. --help and --version only set flags, so a
// bad argument after them still fails. On the first error it returns false with options partly
// filled.
bool ParseSimulatorOptions(const std::vector<std::string>& arguments, SimulatorOptions& options, std::string& error) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        if (option == "--help" || option == "-h") {
            options.ShowHelp = true;
            continue;
        }
        if (option == "--version") {
            options.ShowVersion = true;
            continue;
        }
        const std::string always = "-always";
        // The length test keeps at least one character of NAME in "--NAME-always". For example,
        // "--x-always" (10 characters) yields substr(2, 1) == "x". A suffix whose NAME is not a
        // fault falls through and is then rejected as an unknown option.
        if (option.size() > 2 + always.size() &&
            option.compare(option.size() - always.size(), always.size(), always) == 0) {
            if (const FaultOption* fault = FindFault(option.substr(2, option.size() - 2 - always.size()))) {
                options.Faults.Window(fault->Kind).Always = true;
                continue;
            }
        }
        // Only --help and -h were accepted earlier, so every other argument must start with "--".
        if (option.rfind("--", 0) != 0) {
            error = "unexpected argument \"" + option + "\"";
            return false;
        }
        const FaultOption* fault = FindFault(option.substr(2));
        const NumberOption* number = FindNumberOption(option);
        // A name counts as known if it is a fault, a number option or one of kValueOptions.
        bool known = fault != nullptr || number != nullptr;
        for (const char* name : kValueOptions) {
            known = known || option == name;
        }
        if (!known) {
            error = "unknown option " + option;
            return false;
        }
        // Every remaining option takes exactly one value. The next argument is taken as that value
        // even when it starts with "--".
        if (i + 1 >= arguments.size()) {
            error = option + " needs a value";
            return false;
        }
        // Advancing i here keeps the value from being read as an option on the next pass.
        const std::string& value = arguments[++i];
        bool valid = true;
        if (fault != nullptr) {
            // A fault given both as --NAME N and --NAME-always keeps both settings in its window.
            valid = toolscommon::ParseNumber(value, 0, kLargestCount, options.Faults.Window(fault->Kind).FirstCommands);
        } else if (number != nullptr) {
            // ParseNumber stores straight into the field through the reference. A range failure
            // leaves valid false for the message below.
            valid = toolscommon::ParseNumber(value, number->Smallest, number->Largest, number->Field(options));
        } else if (option == "--link") {
            options.LinkPath = value;
            // The empty path is stored before the check, but the false return that follows
            // discards the whole parse.
            valid = !value.empty();
        } else if (option == "--log") {
            options.LogPath = value;
            valid = !value.empty();
        } else if (option == "--set") {
            // ApplyAssignment writes its own reason into error, so this returns at once with the
            // option name prefixed instead of the generic "bad value" text.
            if (!ApplyAssignment(options.Memory, value, error)) {
                error = "--set " + error;
                return false;
            }
        } else if (option == "--ramp" || option == "--toggle") {
            ChangingItem item;
            // The parser sees Memory only as filled by the --set and --init options given before
            // this one.
            if (!ParseChangingItem(value, options.Memory, item, error)) {
                error = option + " " + error;
                return false;
            }
            options.Changing.push_back(item);
        } else if (option == "--init") {
            if (!ApplyAssignmentFile(options.Memory, value, error)) {
                error = "--init " + error;
                return false;
            }
        }
        // --set, --init, --ramp and --toggle never clear valid; they return on their own failures.
        if (!valid) {
            error = "bad value \"" + value + "\" for " + option;
            return false;
        }
    }
    return true;
}

std::string SimulatorUsage() {
    std::string usage = "Usage: kv_simulator [OPTION]...\n"
                        "Simulates a controller that speaks the ASCII line protocol on a pseudo-terminal.\n"
                        "Prints \"READY <device>\" once the device can be opened, then serves until SIGTERM, SIGINT\n"
                        "or SIGHUP (exit 0). Command lines end with CR; replies end with CR LF.\n"
                        "\n"
                        "Setup:\n"
                        "  --link PATH          also make a symbolic link PATH to the device (removed at exit)\n"
                        "  --set ITEM=VALUE     initial value; repeatable\n"
                        "  --init FILE          initial values, one ITEM=VALUE a line ('#' starts a comment line)\n";
    // The assignment help sits right after the setup options it describes.
    usage += kAssignmentHelp;
    usage += "  --reply-delay MS     wait MS milliseconds after a command before replying\n"
             "  --baud N             pace both directions at N baud, 11 bits a character: a command\n"
             "                       counts only after its line time, replies leave no faster\n"
             "  --log FILE           transcript of every line received and sent, bytes escaped, with times\n"
             "  --ramp ITEM:MS       count the word ITEM up by one every MS milliseconds (65535 wraps to 0)\n"
             "  --toggle ITEM:MS     flip the bit ITEM (a relay, MODE or a .contact) every MS milliseconds\n"
             "With --baud, a host that sets the device to another speed receives every reply as a\n"
             "receiver at that speed would: garbled bytes, NUL for a framing error.\n"
             "\n"
             "Faults. Commands are numbered from 1, counting every line received. Each fault below is\n"
             "given as --NAME N (the first N commands) or --NAME-always (every command):\n";
    // Each fault gets one help line, built from the same kFaultOptions table the parser searches.
    for (const FaultOption& fault : kFaultOptions) {
        std::string name = "  --" + std::string(fault.Name);
        // Padding to 23 characters lines the help up with the hand-written lines, for example "
        // --link PATH" plus 10 spaces. A name longer than 19 characters would be cut short.
        name.resize(23, ' ');
        usage += name + std::string(fault.Help) + "\n";
    }
    // The printed defaults come from a default-constructed FaultPlan, so they follow its member
    // initialisers.
    const FaultPlan defaults;
    usage += "  --faults-after K     let commands 1 to K through untouched; fault counts start after them\n"
             "  --piece-gap MS       gap between bytes for slow-pieces (default " +
             std::to_string(defaults.PieceGapMs) +
             ")\n"
             "  --late-ms MS         how late the late fault replies (default " +
             std::to_string(defaults.LateMs) +
             ")\n"
             "  --stuck-ms MS        how long stuck-input holds the line (default " +
             std::to_string(defaults.StuckMs) +
             ")\n"
             "  --hang-up-at N       send half of the reply to command N, close the device's master side\n"
             "                       and exit 0\n"
             "  --vanish-after N     after the reply to command N, close the device and remove the --link;\n"
             "                       --vanish-ms MS later (default " +
             std::to_string(defaults.VanishMs) +
             ") open a new one, make the link again and\n"
             "                       print another READY line\n"
             "Random faults, drawn for every command (repeatable with the same --seed):\n"
             "  --lose-percent P     lose P % of the commands: neither executed nor answered\n"
             "  --repeat-percent P   send P % of the replies twice\n"
             "  --late-random-ms MS  reply 0 to MS milliseconds late (one command at a time)\n"
             "  --late-percent P     only P % of the replies are late-random (default " +
             std::to_string(defaults.LatePercent) +
             ")\n"
             "  --seed N             seed of the random faults (default " +
             std::to_string(defaults.Seed) +
             ")\n"
             "  --flood RATE         send the line 12345 unasked, RATE bytes a second, all the time\n"
             "  --help               show this text\n"
             "  --version            show the version and stop\n";
    return usage;
}

std::string SimulatorVersion() {
    // The version macro joins the two literals at compile time.
    return "kv_simulator " DYX_VERSION_STRING "\n";
}

} // namespace simulator
