// The line settings a tool gives the driver: parsing, the overlay on the driver's defaults, the
// record of code 1, the tables of parity and stop-bit names, and the help lines of the options.
#include "LineSettings.h"

#include <cstring>

#include "NumberParsing.h"

namespace client {
namespace {

// One byte of PortName is left for the terminating NUL that FillOpenParams copies with the name,
// so a name of exactly this length still fits.
constexpr std::size_t kPortNameCapacity = sizeof(OpenParams::PortName) - 1;
constexpr std::string_view kDevicePrefix = "/dev/";
constexpr std::uint16_t kFewestDataBits = 5;
constexpr std::uint16_t kMostDataBits = 8;
constexpr std::uint16_t kLargestBaud = 65535;

// IsLineSettingOption checks against this list, so it must name the same options that
// ApplyLineSetting has branches for; otherwise a tool would pass it an option it then calls
// unknown.
constexpr std::string_view kLineSettingOptions[] = {"--baud", "--data-bits", "--parity", "--stop-bits", "--timeout"};

} // namespace

const std::array<SettingName, 5> kParityNames = {{
    {0, "none"},
    {1, "odd"},
    {2, "even"},
    {3, "mark"},
    {4, "space"},
}};

const std::array<SettingName, 3> kStopBitsNames = {{
    {0, "1"},
    {1, "1.5"},
    {2, "2"},
}};

// Each test is of has_value, not of the number, so a field set to 0 here (such as TimeoutMs 0)
// still replaces the one in `under`.
LineSettings LineSettings::Over(const LineSettings& under) const {
    LineSettings merged = under;
    if (Baud) merged.Baud = Baud;
    if (DataBits) merged.DataBits = DataBits;
    if (StopBitsCode) merged.StopBitsCode = StopBitsCode;
    if (ParityCode) merged.ParityCode = ParityCode;
    if (TimeoutMs) merged.TimeoutMs = TimeoutMs;
    return merged;
}

SerialParams LineSettings::Over(const SerialParams& defaults) const {
    // Exactly sets all four line fields of the base, so every field dereferenced below is set;
    // TimeoutMs has no place in SerialParams and goes to ReadTimeout instead.
    const LineSettings merged = Over(Exactly(defaults));
    return SerialParams{*merged.Baud, *merged.DataBits, *merged.StopBitsCode, *merged.ParityCode};
}

LineSettings LineSettings::Exactly(const SerialParams& params) {
    LineSettings settings;
    settings.Baud = params.Baud;
    settings.DataBits = params.DataBits;
    settings.StopBitsCode = params.StopBitsCode;
    settings.ParityCode = params.ParityCode;
    return settings;
}

DefaultWords DriverDefaultWords() {
    const SerialParams& line = kDriverDefaultSerialParams;
    return {std::to_string(line.Baud), std::to_string(line.DataBits),
            std::string(NameForCode(kParityNames, line.ParityCode)),
            std::string(NameForCode(kStopBitsNames, line.StopBitsCode)),
            std::to_string(kDriverDefaultTimeoutMs / 1000) + " s"};
}

std::string LineSettingsHelp(std::string_view parityAdvice) {
    const DefaultWords defaults = DriverDefaultWords();
    std::string advice;
    // Each LF in the advice is followed by kHelpDescriptionColumn spaces, so that "a\nb" prints b
    // under the start of the description column rather than at the left margin.
    for (const char c : parityAdvice) {
        advice += c;
        if (c == '\n') advice.append(kHelpDescriptionColumn, ' ');
    }
    return "  --baud N                   line speed, 1-65535 (default: the driver's, " + defaults.Baud +
           ")\n"
           "  --data-bits 5|6|7|8        data bits (default: the driver's, " +
           defaults.DataBits +
           ")\n"
           "  --parity none|odd|even|mark|space   parity (default: the driver's, " +
           defaults.Parity + "); " + advice +
           "\n"
           "  --stop-bits 1|1.5|2        stop bits (default: the driver's, " +
           defaults.StopBits + ")\n";
}

bool IsLineSettingOption(std::string_view option) {
    for (std::string_view name : kLineSettingOptions) {
        if (name == option) return true;
    }
    return false;
}

std::string ApplyLineSetting(const std::string& option, const std::string& value, LineSettings& settings) {
    // The table lookups write to this scratch code first, so a parity or stop-bit name that is not
    // in its table leaves `settings` as it was.
    std::uint16_t code = 0;
    if (option == "--baud") {
        if (!toolscommon::ParseNumber(value, 1, kLargestBaud, settings.Baud)) {
            return "--baud takes a rate from 1 to 65535 (the driver's line settings hold 16 bits)";
        }
    } else if (option == "--data-bits") {
        if (!toolscommon::ParseNumber(value, kFewestDataBits, kMostDataBits, settings.DataBits)) {
            return "--data-bits takes 5, 6, 7 or 8";
        }
    } else if (option == "--parity") {
        if (!CodeForName(kParityNames, value, code)) return "--parity takes none, odd, even, mark or space";
        settings.ParityCode = code;
    } else if (option == "--stop-bits") {
        if (!CodeForName(kStopBitsNames, value, code)) return "--stop-bits takes 1, 1.5 or 2";
        settings.StopBitsCode = code;
    } else if (option == "--timeout") {
        if (!toolscommon::ParseNumber(value, 0, kLongestTimeoutMs, settings.TimeoutMs)) {
            return "--timeout takes milliseconds from 0 to " + std::to_string(kLongestTimeoutMs);
        }
    } else {
        return "unknown option " + option;
    }
    return {};
}

bool PortNameFor(const std::string& port, std::string& portName, std::string& error) {
    // A name that fits is passed as given, even one that starts with /dev/; only a longer one is
    // shortened.
    if (port.size() <= kPortNameCapacity) {
        portName = port;
        return true;
    }
    // A test of whether the name starts with /dev/. Because the whole name is longer than the
    // capacity, what remains after the prefix is never empty, so front() is always valid. For
    // example, "/dev/ttyUSB10x" becomes "ttyUSB10x", but "/dev//ttyS0xyz" is refused.
    if (port.rfind(kDevicePrefix, 0) == 0) {
        const std::string shorter = port.substr(kDevicePrefix.size());
        if (shorter.size() <= kPortNameCapacity && shorter.front() != '/') {
            portName = shorter;
            return true;
        }
    }
    error = "the port name \"" + port + "\" has " + std::to_string(port.size()) +
            " characters, but the driver takes at most " + std::to_string(kPortNameCapacity) +
            "; name a device under /dev without the /dev/ (such as pts/5 or ttyUSB0), or make a shorter symbolic "
            "link";
    return false;
}

std::uint32_t ReadTimeoutTenMs(const LineSettings& settings) {
    if (!settings.TimeoutMs) return 0;
    // Rounds up to the driver's 10 ms units: 1 ms gives 1, 10 gives 1, and 15 gives 2.
    // ApplyLineSetting caps the value at kLongestTimeoutMs, so adding 9 cannot overflow.
    return (*settings.TimeoutMs + 9) / 10;
}

bool FillOpenParams(const std::string& port, const LineSettings& settings, const SerialParams& defaults,
                    OpenParams& params, std::string& error) {
    std::string portName;
    if (!PortNameFor(port, portName, error)) return false;
    // The record is reset only after the name has been accepted, so `params` stays untouched on
    // failure. Zeroing it also clears every byte of PortName past the copied NUL.
    params = OpenParams{};
    std::memcpy(params.PortName, portName.c_str(), portName.size() + 1);
    params.PortEnabled = 1;
    params.ReadTimeout = ReadTimeoutTenMs(settings);
    params.SerialParams = settings.Over(defaults);
    return true;
}

std::string LineSummary(const SerialParams& settings) {
    // Each code is masked to its low byte before it is named; a code that is not in its table
    // prints as "?". Only code 0 reads "stop bit", so 1.5 prints as "1.5 stop bits".
    const std::uint16_t stopCode = settings.StopBitsCode & 0xFFU;
    return std::to_string(settings.Baud) + " baud, " + std::to_string(settings.DataBits & 0xFFU) +
           " data bits, parity " + std::string(NameForCode(kParityNames, settings.ParityCode & 0xFFU)) + ", " +
           std::string(NameForCode(kStopBitsNames, stopCode)) + (stopCode == 0 ? " stop bit" : " stop bits");
}

} // namespace client
