// Parses dyx_gateway's command line; line settings go through the driver-client library's parser.
#include "GatewayOptions.h"

#include <arpa/inet.h>

#include <array>
#include <set>

#include "DriverChannel.h"
#include "DyxVersion.h"
#include "ExitStatus.h"
#include "GatewayConfig.h"
#include "NumberParsing.h"

namespace gateway {
namespace {

// The upper bound of the millisecond options is 86400000, one day (24 × 3600 × 1000), and the
// seconds bound below is the same day; both fit the 32-bit fields they are parsed into.
constexpr std::uint64_t kLongestMs = 86400000;
constexpr std::uint64_t kLongestSeconds = 86400;
// Unit identifiers are parsed into a std::uint8_t, so 255 is the whole range; the --line refusal
// names it as 0 to 255.
constexpr std::uint64_t kLargestUnit = 255;
// The port is parsed into a std::uint16_t. Zero is allowed: per the usage text, port 0 takes a
// free one.
constexpr std::uint64_t kLargestListenPort = 65535;

// The fields of --line after the port name, in order, and the line-setting option each one is.
const char* const kLineFieldOptions[] = {"--baud", "--parity", "--data-bits", "--stop-bits"};

// The options that take a number: the range of each and the words of its refusal.
struct NumberOption {
    // The exact option text that ApplyOption compares against; the first entry whose name matches
    // is the only one tried.
    const char* Name;
    std::uint64_t Smallest;
    std::uint64_t Largest;
    // A pointer to a member of GatewayOptions: ApplyOption writes through options.*Field, so one
    // loop serves every numeric option.
    std::uint32_t GatewayOptions::*Field;
    const char* Takes; // "--max-clients takes ...", then the range
};

// Walked in order by ApplyOption. For example "--max-clients 0" misses the range 1..1000 and is
// refused with "--max-clients takes a number from 1 to 1000".
const NumberOption kNumberOptions[] = {
    {"--max-clients", 1, 1000, &GatewayOptions::MaxClients, "a number"},
    {"--poll-idle", 1, kLongestMs, &GatewayOptions::PollIdleMs, "milliseconds"},
    {"--max-age", 1, kLongestMs, &GatewayOptions::MaxAgeMs, "milliseconds"},
    {"--client-idle", 1, kLongestSeconds, &GatewayOptions::ClientIdleSeconds, "seconds"},
    {"--answer-within", 1, kLongestMs, &GatewayOptions::AnswerWithinMs, "milliseconds"},
};

// Applies `settings` (option, value pairs) with the line-setting parser into `parsed`.
bool ParseLineSettings(const std::vector<std::string>& settings, client::LineSettings& parsed, std::string& error) {
    // The vector holds option, value pairs; the loop stops before a lone trailing element, and
    // every caller pushes in pairs. The first setting refused stops the loop, so later pairs are
    // not applied.
    for (std::size_t i = 0; i + 1 < settings.size(); i += 2) {
        error = client::ApplyLineSetting(settings[i], settings[i + 1], parsed);
        if (!error.empty()) return false;
    }
    return true;
}

// Keeps empty parts: "ttyS0,,E" gives "ttyS0", "" and "E", a trailing comma gives a trailing empty
// part, and an empty text gives one empty part. So the result is never empty, which ParseLine
// relies on when it calls front().
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

// Splits at the first '=': the unit before it, and after it the port and up to four positional
// fields. For example "3=ttyUSB0,19200,,8" gives unit 3 and port ttyUSB0, with --baud 19200 and
// --data-bits 8; parity is left to the defaults.
bool ParseLine(const std::string& text, const client::LineSettings& base, LineOption& line, std::string& error) {
    const std::size_t equals = text.find('=');
    std::uint8_t unit = 0;
    if (equals == std::string::npos || !toolscommon::ParseNumber(text.substr(0, equals), 0, kLargestUnit, unit)) {
        error = "--line takes UNIT=NAME[,BAUD[,PARITY[,DATABITS[,STOPBITS]]]] with a unit identifier from 0 to 255, "
                "not \"" +
                text + "\"";
        return false;
    }
    const std::vector<std::string> fields = Split(text.substr(equals + 1), ',');
    // Refuses an empty port, as in "3=" or "3=,9600", and more than five fields, because the
    // positional fields map only onto the four entries of kLineFieldOptions.
    if (fields.front().empty() || fields.size() > 1 + std::size(kLineFieldOptions)) {
        error = "--line " + text + ": give a port name and at most baud, parity, data bits and stop bits";
        return false;
    }
    std::vector<std::string> settings;
    for (std::size_t i = 1; i < fields.size(); ++i) {
        // Skipping keeps the index mapping: field i is always the option kLineFieldOptions[i - 1],
        // whether or not earlier fields were empty.
        if (fields[i].empty()) continue; // an empty field keeps the default
        settings.push_back(kLineFieldOptions[i - 1]);
        settings.push_back(fields[i]);
    }
    client::LineSettings parsed;
    if (!ParseLineSettings(settings, parsed, error)) {
        error = "--line " + text + ": " + error;
        return false;
    }
    // A --line always serves exactly one unit. `line` is only written once everything has parsed,
    // so a refused text leaves it untouched.
    line.Units = {unit};
    line.Port = fields.front();
    // The line's own fields are combined with `base`, the line settings given as options, through
    // Over. Per the usage text, missing fields take those settings.
    line.Settings = parsed.Over(base);
    return true;
}

// Splits at the last ':', so an IPv6 address keeps its colons. For example "[::1]:1502" gives
// address "::1" and port 1502. ":1502" is refused because the address would be empty. Nothing is
// written unless both parts parse.
bool ParseListen(const std::string& text, std::string& listenAddress, std::uint16_t& listenPort) {
    const std::size_t colon = text.rfind(':');
    std::uint16_t port = 0;
    if (colon == std::string::npos || colon == 0 ||
        !toolscommon::ParseNumber(text.substr(colon + 1), 0, kLargestListenPort, port)) {
        return false;
    }
    std::string address = text.substr(0, colon);
    // Brackets are only stripped when something lies between them; "[]" stays as it is.
    if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
        address = address.substr(1, address.size() - 2);
    }
    listenAddress = address;
    listenPort = port;
    return true;
}

} // namespace

// Returns an empty string on success and the message to show otherwise. ParseGatewayOptions sends
// here every option that takes a value and that it does not handle itself.
std::string ApplyOption(const std::string& option, const std::string& value, GatewayOptions& options) {
    if (option == "--listen") {
        if (!ParseListen(value, options.ListenAddress, options.ListenPort)) {
            return "--listen takes ADDRESS:PORT, such as 127.0.0.1:1502";
        }
        return {};
    }
    if (option == "--http") {
        // A numeric address only: the page is bound to exactly the address given, never to a name
        // that may resolve elsewhere.
        std::array<unsigned char, 16> bytes{};
        std::string address;
        std::uint16_t port = 0;
        // inet_pton returns 1 only for a literal address. IPv4 is tried first, then IPv6, into the
        // same 16-byte buffer, which is large enough for either. A host name such as localhost
        // fails both checks.
        if (!ParseListen(value, address, port) || (inet_pton(AF_INET, address.c_str(), bytes.data()) != 1 &&
                                                   inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1)) {
            return "--http takes ADDRESS:PORT with a numeric IPv4 or IPv6 address, such as 127.0.0.1:8502";
        }
        // The options are only changed after both the split and the numeric check have passed.
        options.HttpAddress = address;
        options.HttpPort = port;
        return {};
    }
    if (option == "--library") {
        options.LibraryPath = value;
        return {};
    }
    for (const NumberOption& number : kNumberOptions) {
        if (option != number.Name) continue;
        // The range is checked here, not by the caller, so the refusal text can name the option's
        // own bounds.
        if (!toolscommon::ParseNumber(value, number.Smallest, number.Largest, options.*number.Field)) {
            return option + " takes " + number.Takes + " from " + std::to_string(number.Smallest) + " to " +
                   std::to_string(number.Largest);
        }
        return {};
    }
    // Reached by any option that matches none of the branches above.
    return "unknown option " + option;
}

// Works in two passes. The first loads every --config file into `options`. The second applies the
// other arguments over it, collecting line settings and line definitions to resolve at the end. On
// failure `error` says why; `options` may then be partly filled.
bool ParseGatewayOptions(const std::vector<std::string>& arguments, GatewayOptions& options, std::string& error) {
    // The file first, so that every option given beside it wins over it.
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] != "--config") continue;
        if (!options.ConfigPath.empty()) {
            error = "--config given twice";
            return false;
        }
        options.ConfigPath = arguments[i + 1];
        std::vector<std::string> errors;
        if (!LoadGatewayConfig(options.ConfigPath, options, errors)) {
            // Each mistake the loader reports becomes its own line of `error`.
            for (const std::string& line : errors) error += (error.empty() ? "" : "\n") + line;
            return false;
        }
    }
    std::vector<std::string> settings;
    std::vector<std::string> lineTexts;
    std::string port;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Help, version and --check-config return as soon as they are seen. Arguments before them
        // have been applied by then; arguments after them are not looked at.
        if (argument == "--help" || argument == "-h") {
            options.ShowHelp = true;
            return true;
        }
        if (argument == "--version") {
            options.ShowVersion = true;
            return true;
        }
        // Without a value, --check-config falls through to the "needs a value" refusal below.
        if (argument == "--check-config" && i + 1 < arguments.size()) {
            options.CheckConfigPath = arguments[i + 1];
            return true;
        }
        if (argument == "--read-only") {
            options.ReadOnly = true;
            continue;
        }
        if (argument == "--trace") {
            options.Trace = true;
            continue;
        }
        // rfind with position 0 is a prefix test: anything not starting with "--" is a stray
        // argument.
        if (argument.rfind("--", 0) != 0) {
            error = "unexpected argument \"" + argument + "\"";
            return false;
        }
        if (i + 1 >= arguments.size()) {
            error = argument + " needs a value";
            return false;
        }
        // The next argument is consumed as the value whatever it looks like, so "--library
        // --trace" takes "--trace" as a path.
        const std::string& value = arguments[++i];
        if (argument == "--config") continue; // read above
        if (argument == "--port") {
            if (!port.empty()) {
                error = "--port given twice; use --line UNIT=NAME for several lines";
                return false;
            }
            port = value;
        } else if (argument == "--line") {
            lineTexts.push_back(value);
        } else if (client::IsLineSettingOption(argument)) {
            settings.push_back(argument);
            settings.push_back(value);
        } else {
            error = ApplyOption(argument, value, options);
            if (!error.empty()) return false;
        }
    }
    client::LineSettings base;
    if (!ParseLineSettings(settings, base, error)) return false;
    if (!port.empty() && !lineTexts.empty()) {
        error = "--port serves one line for every unit identifier; use either it or --line";
        return false;
    }
    // With neither --port nor --line, the lines must come from the file. This is the one path that
    // keeps them.
    if (port.empty() && lineTexts.empty()) {
        if (options.Lines.empty()) {
            error = "no serial line given: use --port NAME, --line UNIT=NAME for each line, or --config FILE";
            return false;
        }
        // The file's lines, with the line settings given as options over each line's own.
        for (LineOption& line : options.Lines) line.Settings = base.Over(line.Settings);
        return true;
    }
    // Lines given as options take the place of the file's.
    options.Lines.clear();
    // --port makes a single line with AnyUnit set and no units. GatewayMain then routes every unit
    // identifier without its own line to it.
    if (!port.empty()) {
        LineOption line;
        line.AnyUnit = true;
        line.Port = port;
        line.Settings = base;
        options.Lines.push_back(line);
        return true;
    }
    std::set<std::uint8_t> units;
    std::set<std::string> ports;
    for (const std::string& text : lineTexts) {
        LineOption line;
        if (!ParseLine(text, base, line, error)) return false;
        if (!units.insert(line.Units.front()).second) {
            error = "unit identifier " + std::to_string(line.Units.front()) + " is given to two lines";
            return false;
        }
        // Ports are compared as written, one channel per port name.
        if (!ports.insert(line.Port).second) {
            error = "port " + line.Port + " is given to two lines; a port is opened by one channel only";
            return false;
        }
        options.Lines.push_back(line);
    }
    return true;
}

// The defaults, limits and exit statuses are spliced in from the same constants the code uses, so
// the help text follows any change to them.
std::string GatewayUsage() {
    const client::DefaultWords defaults = client::DriverDefaultWords();
    const std::string listen = std::string(kDefaultListenAddress) + ":" + std::to_string(kDefaultListenPort);
    return "Usage: dyx_gateway --port NAME [LINE SETTINGS] [OPTION]...\n"
           "       dyx_gateway --line UNIT=NAME[,BAUD[,PARITY[,DATABITS[,STOPBITS]]]]... [LINE SETTINGS] [OPTION]...\n"
           "       dyx_gateway --config FILE [LINE SETTINGS] [OPTION]...\n"
           "       dyx_gateway --check-config FILE\n"
           "A Modbus TCP server in front of KV controllers: loads the KV serial driver library, owns one channel\n"
           "per serial line and answers Modbus TCP clients from the controllers' memory (see the README for the\n"
           "map of Modbus addresses to items).\n"
           "\n"
           "Configuration:\n"
           "  --config FILE              read the settings and the lines from FILE (TOML; see dyx_gateway(8));\n"
           "                             an option given beside it wins over the file: --port and --line take\n"
           "                             the place of the file's lines, line settings apply over every line's\n"
           "  --check-config FILE        report every mistake in FILE with its line number and stop (status " +
           std::to_string(client::kExitUsage) +
           ");\n"
           "                             status 0 and a summary when there is none\n"
           "\n"
           "Lines:\n"
           "  --port NAME                one line, reached by every unit identifier\n"
           "  --line UNIT=NAME[,...]     one line per unit identifier (0-255), repeatable; empty or missing\n"
           "                             fields take the line settings below\n"
           "Line settings, for every line (as dyx_host takes them):\n" +
           client::LineSettingsHelp("none on a\npseudo-terminal") +
           "  --timeout MS               read time-out per byte, in milliseconds (default: the driver's, " +
           defaults.Timeout +
           ";\n"
           "                             a controller that does not answer costs " +
           std::to_string(client::kAttemptsPerExchange) +
           " of them)\n"
           "  --library PATH             the driver library (default: the one built with this program; from a\n"
           "                             release, the one installed or unpacked with it)\n"
           "\n"
           "Options:\n"
           "  --listen ADDRESS:PORT      where to listen (default " +
           listen +
           "; port 0 takes a free one).\n"
           "                             Modbus has no authentication: listen elsewhere only on purpose\n"
           "  --http ADDRESS:PORT        serve a read-only status page, /status.json and /metrics there\n"
           "                             (off by default; port 0 takes a free one)\n"
           "  --read-only                refuse every write with exception 01\n"
           "  --max-clients N            connections served at once, 1-1000 (default " +
           std::to_string(kDefaultMaxClients) +
           "); more are closed\n"
           "                             at once\n"
           "  --poll-idle MS             stop polling an item no client asked for in MS (default " +
           std::to_string(kDefaultPollIdleMs) +
           ")\n"
           "  --max-age MS               serve no value read longer ago than MS, or than two polling rounds\n"
           "                             when a round is longer; an older one is read again first\n"
           "                             (default " +
           std::to_string(kDefaultMaxAgeMs) +
           ")\n"
           "  --client-idle S            accepted for older command lines, no effect: an idle connection is\n"
           "                             not closed; the one idle longest gives way when a new client needs\n"
           "                             its place\n"
           "  --answer-within MS         answer every request within MS, with exception 06 or 0B when its\n"
           "                             data is not there yet (default " +
           std::to_string(kDefaultAnswerWithinMs) +
           ")\n"
           "  --trace                    print every transaction's command and reply on standard error\n"
           "  --help                     show this text\n"
           "  --version                  show the version and stop\n"
           "\n"
           "Prints LISTENING ADDRESS:PORT when ready, and then HTTP ADDRESS:PORT with --http. SIGINT and\n"
           "SIGTERM close every channel and end with status 0; SIGUSR1 prints each line's counters; SIGHUP reads\n"
           "the --config file again and restarts the lines, the listener and the status page with it (a file\n"
           "with mistakes is refused and the gateway goes on as it was).\n"
           "Exit status " +
           std::to_string(client::kExitUsage) + ": usage error; " + std::to_string(client::kExitLibraryUnavailable) +
           ": the driver\n"
           "library could not be loaded; " +
           std::to_string(kExitCannotStart) + ": the gateway could not start (the message says why).\n";
}

// DYX_VERSION_STRING must expand to a string literal: it is joined to the surrounding literals
// when the program is compiled.
std::string GatewayVersion() {
    return "dyx_gateway " DYX_VERSION_STRING "\n";
}

} // namespace gateway
