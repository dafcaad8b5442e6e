// Reads dyx_gateway's configuration file with toml++ into the options record; numbers, line settings
// and the listen address go through the command line's own parsers, so both refuse alike.
#include "GatewayConfig.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <toml++/toml.h>

#include "NumberParsing.h"

namespace gateway {
namespace {

// These are the ranges handed to ParseNumber. A unit identifier is one byte and an address 16
// bits. Idle time and poll interval are in milliseconds, so 60000 is a minute and 86400000 a day.
constexpr std::uint64_t kLargestUnit = 255;
constexpr std::uint64_t kLargestAddress = 65535;
constexpr std::uint64_t kLongestIdleMs = 60000;
constexpr std::uint64_t kShortestPollIntervalMs = 10;
constexpr std::uint64_t kLongestPollIntervalMs = 86400000;

struct TableName {
    const char* Name;
    ModbusTable Table;
};

// The TABLE words that ParseAddressRange accepts, each with the Modbus table it names.
const TableName kTableNames[] = {
    {"coil", ModbusTable::Coils},
    {"discrete", ModbusTable::DiscreteInputs},
    {"input", ModbusTable::InputRegisters},
    {"holding", ModbusTable::HoldingRegisters},
};

// The top-level keys that are options of the command line: the option each one is.
struct OptionKey {
    const char* Key;
    const char* Option;
};

// Each of these keys must hold a TOML integer. Its decimal text then goes to ApplyOption under the
// option's name, so the file and the command line refuse the same values.
const OptionKey kNumberKeys[] = {
    {"max_clients", "--max-clients"},
    {"poll_idle", "--poll-idle"},
    {"max_age", "--max-age"},
    {"client_idle", "--client-idle"},
};

// Each of these keys must hold a string. ReadTop tells text keys from number keys by name, not by
// which of these lists holds them.
const OptionKey kTextKeys[] = {
    {"listen", "--listen"},
    {"http", "--http"},
    {"library", "--library"},
};

// The line settings of a [[line]] table, each the option of the line-setting parser.
const OptionKey kLineSettingKeys[] = {
    {"baud", "--baud"},           {"data_bits", "--data-bits"}, {"parity", "--parity"},
    {"stop_bits", "--stop-bits"}, {"timeout", "--timeout"},
};

// The words of the command line's refusal "--OPTION takes ..." with the option turned into the key.
std::string AsKey(const std::string& message, const char* option, const std::string& key) {
    // A message that starts with the option has the option replaced by the key: "--baud takes ..."
    // under key baud becomes "baud takes ...". Any other message is prefixed with "baud: ".
    const std::string prefix = option;
    return message.rfind(prefix, 0) == 0 ? key + message.substr(prefix.size()) : key + ": " + message;
}

// A scalar value as the command line would have it: integers in decimal, 1.5 as "1.5", strings as
// they are. False for any other kind of value.
bool ValueText(const toml::node& node, std::string& text) {
    if (const auto* integer = node.as_integer()) {
        if (integer->get() < 0) {
            text = "-";
            return true; // refused by the number parser, which takes no sign
        }
        text = std::to_string(integer->get());
        return true;
    }
    if (const auto* number = node.as_floating_point()) {
        char buffer[32];
        // %g keeps six significant digits, so 1.5 becomes "1.5" and 2.0 becomes "2".
        std::snprintf(buffer, sizeof buffer, "%g", number->get());
        text = buffer;
        return true;
    }
    if (const auto* string = node.as_string()) {
        text = string->get();
        return true;
    }
    return false;
}

// Walks the parsed tables and collects every mistake instead of stopping at the first. Each step
// fills what it can and reports the rest through Fail. `Errors` is the caller's vector, so the
// reader must not outlive it.
class ConfigReader {
public:
    ConfigReader(std::string sourceName, std::vector<std::string>& errors)
        : SourceName(std::move(sourceName)), Errors(errors) {}

    void Fail(const toml::node& where, const std::string& what) { Fail(where.source(), what); }
    void Fail(const toml::source_region& where, const std::string& what) {
        // Each error is "SOURCE:LINE: what", with the line where the node begins.
        // ReadGatewayConfig later sorts the errors on that number.
        Errors.push_back(SourceName + ":" + std::to_string(where.begin.line) + ": " + what);
    }

    void ReadTop(const toml::table& top, GatewayOptions& options);

private:
    bool ReadFlag(const toml::node& node, const std::string& key, bool& flag);
    bool ReadNumber(const toml::node& node, const std::string& key, std::uint64_t smallest, std::uint64_t largest,
                    std::uint32_t& number);
    void ReadLine(const toml::table& table, LineOption& line);
    void ReadPoll(const toml::table& table, PollGroup& group);
    template <typename Item, typename Parse>
    void ReadList(const toml::node& node, const std::string& key, std::vector<Item>& items, Parse parse);

    std::string SourceName;
    // A reference: errors go straight into the vector the caller passed.
    std::vector<std::string>& Errors;
};

bool ConfigReader::ReadFlag(const toml::node& node, const std::string& key, bool& flag) {
    // Only a TOML boolean is taken. A string "true" or the integer 1 is refused, and `flag` keeps
    // its value.
    const auto* value = node.as_boolean();
    if (value == nullptr) {
        Fail(node, key + " takes true or false");
        return false;
    }
    flag = value->get();
    return true;
}

bool ConfigReader::ReadNumber(const toml::node& node, const std::string& key, std::uint64_t smallest,
                              std::uint64_t largest, std::uint32_t& number) {
    std::string text;
    // The node must be a TOML integer, and its decimal text then goes through ParseNumber. A
    // negative value (text "-") and an out-of-range one get the same message naming the range. On
    // failure `number` is unchanged.
    if (!node.is_integer() || !ValueText(node, text) || !toolscommon::ParseNumber(text, smallest, largest, number)) {
        Fail(node, key + " takes a whole number from " + std::to_string(smallest) + " to " + std::to_string(largest));
        return false;
    }
    return true;
}

template <typename Item, typename Parse>
void ConfigReader::ReadList(const toml::node& node, const std::string& key, std::vector<Item>& items, Parse parse) {
    // Each element is read on its own: a bad one is reported and dropped, and good ones are
    // appended to `items` in the file's order, after whatever `items` already held. `parse` has
    // the shape of ParseAddressRange and ParseClientNetwork.
    const auto* list = node.as_array();
    if (list == nullptr) {
        Fail(node, key + " takes a list of texts, such as [\"...\", \"...\"]");
        return;
    }
    for (const toml::node& element : *list) {
        Item item;
        std::string error;
        const auto* text = element.as_string();
        if (text == nullptr) {
            Fail(element, key + " takes texts, not " +
                              std::string(toml::impl::node_type_friendly_names[static_cast<int>(element.type())]));
        } else if (!parse(text->get(), item, error)) {
            Fail(element, key + ": " + error);
        } else {
            items.push_back(item);
        }
    }
}

void ConfigReader::ReadPoll(const toml::table& table, PollGroup& group) {
    bool hasInterval = false;
    bool hasItems = false;
    // All unknown and missing keys are reported. A key whose value is refused leaves its field in
    // `group` as it was.
    for (const auto& [key, node] : table) {
        const std::string name(key.str());
        if (name == "items") {
            hasItems = true;
            ReadList(node, name, group.Ranges, ParseAddressRange);
        } else if (name == "interval") {
            hasInterval = true;
            ReadNumber(node, name, kShortestPollIntervalMs, kLongestPollIntervalMs, group.IntervalMs);
        } else {
            Fail(key.source(), "unknown key " + name + " in [[line.poll]] (it takes items and interval)");
        }
    }
    // A missing key is reported at the line where the [[line.poll]] table begins.
    if (!hasItems) Fail(table, "[[line.poll]] needs items = [\"holding:100-109\", ...]");
    if (!hasInterval) Fail(table, "[[line.poll]] needs interval = MILLISECONDS");
}

void ConfigReader::ReadLine(const toml::table& table, LineOption& line) {
    std::vector<std::string> settings;
    for (const auto& [key, node] : table) {
        const std::string name(key.str());
        const OptionKey* setting = nullptr;
        // Which line setting the key is; no two rows share a key, so at most one matches.
        for (const OptionKey& row : kLineSettingKeys) {
            if (name == row.Key) setting = &row;
        }
        if (setting != nullptr) {
            std::string text;
            std::string error;
            if (!ValueText(node, text)) {
                Fail(node, name + " takes a number or a name");
            } else if (!(error = client::ApplyLineSetting(setting->Option, text, line.Settings)).empty()) {
                Fail(node, AsKey(error, setting->Option, name));
            }
        } else if (name == "device") {
            const auto* device = node.as_string();
            if (device == nullptr || device->get().empty()) {
                Fail(node, "device takes the serial device's path, such as \"/dev/ttyUSB0\"");
            } else {
                line.Port = device->get();
            }
        } else if (name == "unit" || name == "units") {
            std::vector<const toml::node*> units;
            if (const auto* list = node.as_array(); list != nullptr && name == "units") {
                for (const toml::node& element : *list) units.push_back(&element);
            } else {
                units.push_back(&node);
            }
            for (const toml::node* unit : units) {
                std::uint32_t number = 0;
                // Each refused element is reported on its own, and the accepted ones are kept.
                if (ReadNumber(*unit, "a unit identifier", 0, kLargestUnit, number)) {
                    line.Units.push_back(static_cast<std::uint8_t>(number));
                }
            }
        } else if (name == "idle") {
            ReadNumber(node, name, 0, kLongestIdleMs, line.IdleMs);
        } else if (name == "poll") {
            const auto* groups = node.as_array();
            // A plain [line.poll] table or an inline table is not an array of tables and is
            // refused; `continue` moves on to the next key.
            if (groups == nullptr || !groups->is_array_of_tables()) {
                Fail(node, "poll takes [[line.poll]] tables");
                continue;
            }
            for (const toml::node& group : *groups) {
                line.Polls.emplace_back();
                // as_table cannot be null here, because is_array_of_tables was checked above.
                ReadPoll(*group.as_table(), line.Polls.back());
            }
        } else {
            Fail(key.source(), "unknown key " + name + " in [[line]]");
        }
    }
    // The contains check means a device key that was present but refused does not also get a
    // second "needs device" error.
    if (line.Port.empty() && !table.contains("device")) Fail(table, "[[line]] needs device = \"/dev/...\"");
    // A line with no unit or units key, or whose units were all refused, serves any unit.
    line.AnyUnit = line.Units.empty();
}

void ConfigReader::ReadTop(const toml::table& top, GatewayOptions& options) {
    for (const auto& [key, node] : top) {
        const std::string name(key.str());
        const OptionKey* option = nullptr;
        for (const OptionKey& row : kNumberKeys) {
            if (name == row.Key) option = &row;
        }
        for (const OptionKey& row : kTextKeys) {
            if (name == row.Key) option = &row;
        }
        if (option != nullptr) {
            std::string text;
            // Whether a known key wants a number or a text is decided by its name here.
            const bool wantsNumber = name != "listen" && name != "http" && name != "library";
            // An integer under a text key, or anything but an integer under a number key, is
            // refused before ApplyOption sees it.
            if ((wantsNumber != node.is_integer()) || !ValueText(node, text)) {
                Fail(node, name + (wantsNumber ? " takes a whole number" : " takes a text in quotes"));
                continue;
            }
            // ApplyOption sets the option in `options` as the command line would; a non-empty
            // result is its refusal.
            const std::string error = ApplyOption(option->Option, text, options);
            if (!error.empty()) Fail(node, AsKey(error, option->Option, name));
        } else if (name == "read_only") {
            ReadFlag(node, name, options.ReadOnly);
        } else if (name == "trace") {
            ReadFlag(node, name, options.Trace);
        } else if (name == "allow") {
            ReadList(node, name, options.Allow, ParseClientNetwork);
        } else if (name == "writable") {
            // The optional is set to an empty list before its elements are read, so a writable key
            // whose elements were all refused still leaves `Writable` holding a list.
            options.Writable.emplace();
            ReadList(node, name, *options.Writable,
                     [](const std::string& text, AddressRange& range, std::string& error) {
                         if (!ParseAddressRange(text, range, error)) return false;
                         // Clients write only coils and holding registers, so a discrete or input
                         // range is refused even when it lies in the map.
                         if (range.Table == ModbusTable::Coils || range.Table == ModbusTable::HoldingRegisters)
                             return true;
                         error = "\"" + text + "\" is not a table clients write (coil or holding)";
                         return false;
                     });
        } else if (name == "line") {
            const auto* lines = node.as_array();
            if (lines == nullptr || !lines->is_array_of_tables()) {
                Fail(node, "line takes [[line]] tables");
                continue;
            }
            for (const toml::node& table : *lines) {
                // Each [[line]] is pushed even when it had errors, so Lines keeps the file's order
                // and its index matches the array's index in the loop below.
                LineOption line;
                ReadLine(*table.as_table(), line);
                options.Lines.push_back(line);
            }
        } else {
            Fail(key.source(), "unknown key " + name);
        }
    }

    const auto* lines = top.get_as<toml::array>("line");
    if (lines == nullptr) {
        Fail(toml::source_region{{1, 1}, {1, 1}, nullptr}, "no [[line]] table: the file names no serial line");
        return;
    }
    std::set<std::uint8_t> units;
    std::set<std::string> ports;
    // The loop stops at the shorter of the two lists.
    for (std::size_t i = 0; i < options.Lines.size() && i < lines->size(); ++i) {
        const LineOption& line = options.Lines[i];
        const toml::node& where = *lines->get(i);
        // A line with no unit (any unit) is allowed only when there is a single line.
        if (line.AnyUnit && options.Lines.size() > 1) {
            Fail(where, "this [[line]] has no unit: with several lines, give each its unit = N or units = [...]");
        }
        for (const std::uint8_t unit : line.Units) {
            // The set's insert fails for a unit already seen, in this line or in an earlier one.
            if (!units.insert(unit).second) {
                Fail(where, "unit identifier " + std::to_string(unit) + " is given to two lines");
            }
        }
        // An empty Port is skipped: its missing device was reported already.
        if (!line.Port.empty() && !ports.insert(line.Port).second) {
            Fail(where, "device " + line.Port + " is given to two lines; a port is opened by one channel only");
        }
    }
}

} // namespace

bool ParseAddressRange(const std::string& text, AddressRange& range, std::string& error) {
    // Traced on "holding:100-109": the colon is at 7, and the holding row matches because the 7
    // characters before the colon are "holding". The addresses "100-109" split at the dash into
    // 100 and 109. Without a dash, as in "coil:5", both first and last read 5.
    const std::size_t colon = text.find(':');
    const TableName* table = nullptr;
    for (const TableName& row : kTableNames) {
        if (colon != std::string::npos && text.compare(0, colon, row.Name) == 0 && colon == std::strlen(row.Name)) {
            table = &row;
        }
    }
    const std::string addresses = colon == std::string::npos ? "" : text.substr(colon + 1);
    const std::size_t dash = addresses.find('-');
    const std::string firstText = addresses.substr(0, dash);
    const std::string lastText = dash == std::string::npos ? firstText : addresses.substr(dash + 1);
    std::uint16_t first = 0;
    std::uint16_t last = 0;
    if (table == nullptr || !toolscommon::ParseNumber(firstText, 0, kLargestAddress, first) ||
        !toolscommon::ParseNumber(lastText, first, kLargestAddress, last)) {
        error = "\"" + text + "\" is not TABLE:FIRST[-LAST] with TABLE coil, discrete, input or holding and " +
                "FIRST <= LAST from 0 to 65535";
        return false;
    }
    // Every address of the range is looked up, so a range that spans a gap in the map is refused
    // at its first missing address. The 32-bit counter lets the loop end when last is 65535
    // instead of wrapping.
    for (std::uint32_t address = first; address <= last; ++address) {
        MapItem item;
        if (!FindMapItem(table->Table, static_cast<std::uint16_t>(address), item)) {
            error = "\"" + text + "\": " + table->Name + " " + std::to_string(address) + " is outside the map";
            return false;
        }
    }
    range.Table = table->Table;
    range.First = first;
    range.Last = last;
    return true;
}

bool ParseClientNetwork(const std::string& text, ClientNetwork& network, std::string& error) {
    const std::size_t slash = text.find('/');
    const std::string address = text.substr(0, slash);
    ClientNetwork parsed;
    parsed.Text = text;
    std::uint8_t widestPrefix = 0;
    // IPv4 is tried first; inet_pton writes 4 bytes of Address for IPv4 and 16 for IPv6. Without
    // /BITS the prefix covers the whole address, 32 or 128 bits.
    if (inet_pton(AF_INET, address.c_str(), parsed.Address.data()) == 1) {
        parsed.Family = AF_INET;
        widestPrefix = 32;
    } else if (inet_pton(AF_INET6, address.c_str(), parsed.Address.data()) == 1) {
        parsed.Family = AF_INET6;
        widestPrefix = 128;
    } else {
        error = "\"" + text + "\" is not an IPv4 or IPv6 address with an optional /BITS";
        return false;
    }
    parsed.PrefixBits = widestPrefix;
    if (slash != std::string::npos &&
        !toolscommon::ParseNumber(text.substr(slash + 1), 0, widestPrefix, parsed.PrefixBits)) {
        error = "\"" + text + "\": the prefix takes 0 to " + std::to_string(widestPrefix) + " bits";
        return false;
    }
    // Bits set beyond the prefix are most likely a typing mistake (10.0.0.1/8 for 10.0.0.0/8).
    for (std::size_t bit = parsed.PrefixBits; bit < widestPrefix; ++bit) {
        if ((parsed.Address[bit / 8] >> (7 - bit % 8) & 1U) != 0) {
            error = "\"" + text + "\" has bits set beyond its /" + std::to_string(parsed.PrefixBits) +
                    " prefix: write the network's first address";
            return false;
        }
    }
    // `network` is written only on success.
    network = parsed;
    return true;
}

bool ReadGatewayConfig(const std::string& text, const std::string& sourceName, GatewayOptions& options,
                       std::vector<std::string>& errors) {
    // Errors already in the vector are left alone; only the ones this call adds are sorted and
    // counted.
    const std::size_t errorsBefore = errors.size();
    ConfigReader reader(sourceName, errors);
    toml::table top;
    try {
        // A syntax error stops the reading: the one error toml++ reports is recorded, and nothing
        // of the file is read into `options`.
        top = toml::parse(text, sourceName);
    } catch (const toml::parse_error& failure) {
        reader.Fail(failure.source(), std::string(failure.description()));
        return false;
    }
    reader.ReadTop(top, options);
    // The tables are walked in the order of their keys: the mistakes are reported in the file's order.
    std::stable_sort(errors.begin() + static_cast<std::ptrdiff_t>(errorsBefore), errors.end(),
                     [&sourceName](const std::string& left, const std::string& right) {
                         return std::atol(left.c_str() + sourceName.size() + 1) <
                                std::atol(right.c_str() + sourceName.size() + 1);
                     });
    return errors.size() == errorsBefore;
}

bool LoadGatewayConfig(const std::string& path, GatewayOptions& options, std::vector<std::string>& errors) {
    // Read in binary so the bytes reach the TOML parser as they are in the file.
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    if (!file || !(text << file.rdbuf())) {
        errors.push_back(path + ": cannot read the configuration file: " + std::strerror(errno));
        return false;
    }
    return ReadGatewayConfig(text.str(), path, options, errors);
}

// For example, one line with units 1 and 2 and two poll groups gives "1 line (units 1, 2), 2 poll
// groups, listening on ADDRESS:PORT", followed by the status page, read-only and allow parts only
// when they are set.
std::string ConfigSummary(const GatewayOptions& options) {
    std::size_t groups = 0;
    std::size_t unitCount = 0;
    std::string units;
    for (const LineOption& line : options.Lines) {
        groups += line.Polls.size();
        if (line.AnyUnit) units += units.empty() ? "every unit" : ", every unit";
        for (const std::uint8_t unit : line.Units) {
            units += (units.empty() ? "" : ", ") + std::to_string(unit);
            ++unitCount;
        }
    }
    // The word "unit" or "units" goes before the list only when some line names units; a single
    // any-unit line shows "(every unit)".
    if (unitCount > 0) units = (unitCount == 1 ? "unit " : "units ") + units;
    return std::to_string(options.Lines.size()) + (options.Lines.size() == 1 ? " line" : " lines") + " (" + units +
           "), " + std::to_string(groups) + " poll groups, listening on " + options.ListenAddress + ":" +
           std::to_string(options.ListenPort) +
           (options.HttpAddress.empty()
                ? ""
                : ", status page on " + options.HttpAddress + ":" + std::to_string(options.HttpPort)) +
           (options.ReadOnly ? ", read-only" : "") +
           (options.Allow.empty() ? "" : ", clients from " + std::to_string(options.Allow.size()) + " networks");
}

} // namespace gateway
