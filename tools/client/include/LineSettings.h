// The line settings a tool gives the driver (part of the tools' driver-client library): one record of
// the settings given on a command line, laid over the driver's defaults in one place, the record of
// code 1 filled from it, the names of parity and stop bits that the tools accept and print, and their
// help lines.
#ifndef DYX_CLIENT_LINE_SETTINGS_H
#define DYX_CLIENT_LINE_SETTINGS_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "DyxDriver.h"

namespace client {

// The driver's read time-out when a host asks for its default (ReadTimeout 0), in milliseconds.
constexpr std::uint32_t kDriverDefaultTimeoutMs = 1000;
// The driver's default line settings as its description (code 14) reports them, for help texts that
// cannot ask it; a running tool takes DefaultSerialParams from code 14.
constexpr SerialParams kDriverDefaultSerialParams = {9600, 8, 0, 2};
// The driver's default of each line setting as the help texts name it: "9600", "8", "even", "1", "1 s".
struct DefaultWords {
    std::string Baud;
    std::string DataBits;
    std::string Parity;
    std::string StopBits;
    std::string Timeout;
};
DefaultWords DriverDefaultWords();

// Where the description of an option starts in the tools' help texts, and each line that continues it.
constexpr std::size_t kHelpDescriptionColumn = 29;

// The help lines of --baud, --data-bits, --parity and --stop-bits with the driver's defaults, as
// dyx_host and dyx_gateway print them, each ended by an LF. `parityAdvice` follows the parity's
// default; each LF in it starts a line at kHelpDescriptionColumn.
std::string LineSettingsHelp(std::string_view parityAdvice);

// The longest --timeout the tools take, in milliseconds.
constexpr std::uint32_t kLongestTimeoutMs = 600000;

// The settings given for one line; an unset field takes the driver's default.
struct LineSettings {
    std::optional<std::uint16_t> Baud;
    std::optional<std::uint16_t> DataBits;
    std::optional<std::uint16_t> StopBitsCode; // SerialParams code: 0 one, 1 one and a half, 2 two
    std::optional<std::uint16_t> ParityCode;   // SerialParams code: 0 none, 1 odd, 2 even, 3 mark, 4 space
    std::optional<std::uint32_t> TimeoutMs;    // 0 or unset: the driver's own

    // These settings with each field that is unset here taken from `under`.
    LineSettings Over(const LineSettings& under) const;
    // The driver's line record: each field given here, the rest from `defaults`.
    SerialParams Over(const SerialParams& defaults) const;
    // Every field of `params` given, TimeoutMs unset.
    static LineSettings Exactly(const SerialParams& params);
};

// Applies one line-setting option as the tools take it (--baud, --data-bits, --parity, --stop-bits,
// --timeout) with its value to `settings`. Returns an empty text when accepted, else what is wrong;
// "unknown option ..." for an option that is not a line setting.
std::string ApplyLineSetting(const std::string& option, const std::string& value, LineSettings& settings);

// True for the options ApplyLineSetting takes.
bool IsLineSettingOption(std::string_view option);

// The PortName to give the driver for `port`. The record holds at most 11 characters; a longer
// "/dev/NAME" becomes "NAME", which the driver looks up under /dev. False with a message in
// `error` when the name cannot be made to fit.
bool PortNameFor(const std::string& port, std::string& portName, std::string& error);

// The read time-out in the driver's 10 ms units, rounded up; 0 (the driver's default) when no
// time-out was given.
std::uint32_t ReadTimeoutTenMs(const LineSettings& settings);

// The record of code 1 for `port`: its PortName (see PortNameFor), PortEnabled 1, the ReadTimeout of
// `settings` and its line settings over `defaults`. False with a message in `error`, and `params`
// untouched, when the port's name does not fit.
bool FillOpenParams(const std::string& port, const LineSettings& settings, const SerialParams& defaults,
                    OpenParams& params, std::string& error);

// "9600 baud, 8 data bits, parity none, 1 stop bit".
std::string LineSummary(const SerialParams& settings);

struct SettingName {
    std::uint16_t Code; // the driver's SerialParams code
    std::string_view Name;
};

// ParityCode: 0 none, 1 odd, 2 even, 3 mark, 4 space.
extern const std::array<SettingName, 5> kParityNames;
// StopBitsCode: 0 one, 1 one and a half, 2 two.
extern const std::array<SettingName, 3> kStopBitsNames;

// Finds `name` in a table; false when it is not there.
template <std::size_t N>
bool CodeForName(const std::array<SettingName, N>& table, std::string_view name, std::uint16_t& code) {
    for (const SettingName& row : table) {
        if (row.Name == name) {
            code = row.Code;
            return true;
        }
    }
    return false;
}

// The name of `code` in a table, or "?" for a code it does not have.
template <std::size_t N> std::string_view NameForCode(const std::array<SettingName, N>& table, std::uint16_t code) {
    for (const SettingName& row : table) {
        if (row.Code == code) return row.Name;
    }
    return "?";
}

} // namespace client

#endif
