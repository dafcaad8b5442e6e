// Parses dyx_gateway's command line; line settings go through dyx_host's parser.
#include "GatewayOptions.h"

#include <set>

namespace gateway {
namespace {

constexpr std::uint32_t kFewestMaxClients = 1;
constexpr std::uint32_t kMostMaxClients = 1000;
constexpr std::uint64_t kLongestMs = 86400000;

// The line-setting options that dyx_host's parser takes as they stand.
const std::set<std::string> kLineSettingOptions = {"--baud",      "--data-bits", "--parity",
                                                   "--stop-bits", "--timeout",   "--library"};

// The fields of --line after the port name, in order, and the dyx_host option each one is.
const char* const kLineFieldOptions[] = {"--baud", "--parity", "--data-bits", "--stop-bits"};

bool ParseWhole(const std::string& text, std::uint64_t smallest, std::uint64_t largest, std::uint64_t& value) {
    if (text.empty() || text.size() > 12) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value >= smallest && value <= largest;
}

// Applies `settings` (option, value pairs) with dyx_host's own parsing into `parsed`.
bool ParseLineSettings(const std::vector<std::string>& settings, host::HostOptions& parsed, std::string& error) {
    for (std::size_t i = 0; i + 1 < settings.size(); i += 2) {
        error = host::ApplyLineSetting(settings[i], settings[i + 1], parsed);
        if (!error.empty()) return false;
    }
    return true;
}

// Settings given in `line` win over those in `base`.
host::HostOptions Overlay(host::HostOptions base, const host::HostOptions& line) {
    if (line.Baud) base.Baud = line.Baud;
    if (line.DataBits) base.DataBits = line.DataBits;
    if (line.ParityCode) base.ParityCode = line.ParityCode;
    if (line.StopBitsCode) base.StopBitsCode = line.StopBitsCode;
    return base;
}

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

bool ParseLine(const std::string& text, const host::HostOptions& base, LineOption& line, std::string& error) {
    const std::size_t equals = text.find('=');
    std::uint64_t unit = 0;
    if (equals == std::string::npos || !ParseWhole(text.substr(0, equals), 0, 255, unit)) {
        error = "--line takes UNIT=NAME[,BAUD[,PARITY[,DATABITS[,STOPBITS]]]] with a unit identifier from 0 to 255, "
                "not \"" +
                text + "\"";
        return false;
    }
    const std::vector<std::string> fields = Split(text.substr(equals + 1), ',');
    if (fields.front().empty() || fields.size() > 1 + std::size(kLineFieldOptions)) {
        error = "--line " + text + ": give a port name and at most baud, parity, data bits and stop bits";
        return false;
    }
    std::vector<std::string> settings;
    for (std::size_t i = 1; i < fields.size(); ++i) {
        if (fields[i].empty()) continue; // an empty field keeps the default
        settings.push_back(kLineFieldOptions[i - 1]);
        settings.push_back(fields[i]);
    }
    host::HostOptions parsed;
    if (!ParseLineSettings(settings, parsed, error)) {
        error = "--line " + text + ": " + error;
        return false;
    }
    line.Unit = static_cast<std::uint8_t>(unit);
    line.Port = fields.front();
    line.Settings = Overlay(base, parsed);
    return true;
}

bool ParseListen(const std::string& text, GatewayOptions& options) {
    const std::size_t colon = text.rfind(':');
    std::uint64_t port = 0;
    if (colon == std::string::npos || colon == 0 || !ParseWhole(text.substr(colon + 1), 0, 65535, port)) return false;
    std::string address = text.substr(0, colon);
    if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
        address = address.substr(1, address.size() - 2);
    }
    options.ListenAddress = address;
    options.ListenPort = static_cast<std::uint16_t>(port);
    return true;
}

// Applies one gateway option that takes a value; an empty result means it was accepted.
std::string ApplyOption(const std::string& option, const std::string& value, GatewayOptions& options) {
    std::uint64_t number = 0;
    if (option == "--listen") {
        if (!ParseListen(value, options)) return "--listen takes ADDRESS:PORT, such as 127.0.0.1:1502";
    } else if (option == "--max-clients") {
        if (!ParseWhole(value, kFewestMaxClients, kMostMaxClients, number)) {
            return "--max-clients takes a number from 1 to 1000";
        }
        options.MaxClients = static_cast<std::uint32_t>(number);
    } else if (option == "--poll-idle") {
        if (!ParseWhole(value, 1, kLongestMs, number)) return "--poll-idle takes milliseconds from 1 to 86400000";
        options.PollIdleMs = static_cast<std::uint32_t>(number);
    } else if (option == "--max-age") {
        if (!ParseWhole(value, 1, kLongestMs, number)) return "--max-age takes milliseconds from 1 to 86400000";
        options.MaxAgeMs = static_cast<std::uint32_t>(number);
    } else if (option == "--client-idle") {
        if (!ParseWhole(value, 1, 86400, number)) return "--client-idle takes seconds from 1 to 86400";
        options.ClientIdleSeconds = static_cast<std::uint32_t>(number);
    } else {
        return "unknown option " + option;
    }
    return {};
}

} // namespace

bool ParseGatewayOptions(const std::vector<std::string>& arguments, GatewayOptions& options, std::string& error) {
    std::vector<std::string> settings;
    std::vector<std::string> lineTexts;
    std::string port;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--help" || argument == "-h") {
            options.ShowHelp = true;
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
        if (argument.rfind("--", 0) != 0) {
            error = "unexpected argument \"" + argument + "\"";
            return false;
        }
        if (i + 1 >= arguments.size()) {
            error = argument + " needs a value";
            return false;
        }
        const std::string& value = arguments[++i];
        if (argument == "--port") {
            if (!port.empty()) {
                error = "--port given twice; use --line UNIT=NAME for several lines";
                return false;
            }
            port = value;
        } else if (argument == "--line") {
            lineTexts.push_back(value);
        } else if (kLineSettingOptions.count(argument) != 0) {
            settings.push_back(argument);
            settings.push_back(value);
        } else {
            error = ApplyOption(argument, value, options);
            if (!error.empty()) return false;
        }
    }
    host::HostOptions base;
    if (!ParseLineSettings(settings, base, error)) return false;
    options.LibraryPath = base.LibraryPath;
    if (port.empty() == lineTexts.empty()) {
        error = port.empty() ? "no serial line given: use --port NAME, or --line UNIT=NAME for each line"
                             : "--port serves one line for every unit identifier; use either it or --line";
        return false;
    }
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
        if (!units.insert(line.Unit).second) {
            error = "unit identifier " + std::to_string(line.Unit) + " is given to two lines";
            return false;
        }
        if (!ports.insert(line.Port).second) {
            error = "port " + line.Port + " is given to two lines; a port is opened by one channel only";
            return false;
        }
        options.Lines.push_back(line);
    }
    return true;
}

std::string GatewayUsage() {
    return "Usage: dyx_gateway --port NAME [LINE SETTINGS] [OPTION]...\n"
           "       dyx_gateway --line UNIT=NAME[,BAUD[,PARITY[,DATABITS[,STOPBITS]]]]... [LINE SETTINGS] [OPTION]...\n"
           "A Modbus TCP server in front of KV controllers: loads the KV serial driver library, owns one channel\n"
           "per serial line and answers Modbus TCP clients from the controllers' memory (see the README for the\n"
           "map of Modbus addresses to items).\n"
           "\n"
           "Lines:\n"
           "  --port NAME                one line, reached by every unit identifier\n"
           "  --line UNIT=NAME[,...]     one line per unit identifier (0-255), repeatable; empty or missing\n"
           "                             fields take the line settings below\n"
           "Line settings, for every line (as dyx_host takes them):\n"
           "  --baud N                   line speed, 1-65535 (default: the driver's, 9600)\n"
           "  --data-bits 5|6|7|8        data bits (default: the driver's, 8)\n"
           "  --parity none|odd|even|mark|space   parity (default: the driver's, even); none on a\n"
           "                             pseudo-terminal\n"
           "  --stop-bits 1|1.5|2        stop bits (default: the driver's, 1)\n"
           "  --timeout MS               read time-out per byte, in milliseconds (default: the driver's, 1 s;\n"
           "                             a controller that does not answer costs six of them)\n"
           "  --library PATH             the driver library (default: the one built with this program, else\n"
           "                             DYXWNKV.so beside it)\n"
           "\n"
           "Options:\n"
           "  --listen ADDRESS:PORT      where to listen (default 127.0.0.1:1502; port 0 takes a free one).\n"
           "                             Modbus has no authentication: listen elsewhere only on purpose\n"
           "  --read-only                refuse every write with exception 01\n"
           "  --max-clients N            connections served at once, 1-1000 (default 100); more are closed\n"
           "                             at once\n"
           "  --poll-idle MS             stop polling an item no client asked for in MS (default 10000)\n"
           "  --max-age MS               never serve a value read longer ago than MS; an older one is read\n"
           "                             again first (default 2000)\n"
           "  --client-idle S            disconnect a client that sends nothing for S seconds (default 60)\n"
           "  --trace                    print every transaction's command and reply on standard error\n"
           "  --help                     show this text\n"
           "\n"
           "Prints LISTENING ADDRESS:PORT when ready. SIGINT and SIGTERM close every channel and end with\n"
           "status 0; SIGUSR1 prints each line's counters. Exit status 64: usage error; 69: the driver\n"
           "library could not be loaded; 1: the gateway could not start (the message says why).\n";
}

} // namespace gateway
