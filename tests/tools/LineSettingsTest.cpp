// The driver-client library's line settings: the overlay on the driver's defaults, the record of
// code 1, port names and time-outs in the driver's units, their help lines; and the tools' one number
// parser.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "LineSettings.h"
#include "NumberParsing.h"

namespace client {
namespace {

// The base of last resort in every overlay below, in the order Baud, DataBits, StopBitsCode,
// ParityCode that SerialParams literals use throughout this file.
constexpr SerialParams kDefaults = {9600, 8, 0, 2};

// Expected is Given.Over(Under) then .Over(kDefaults); the time-out is checked on the merged
// LineSettings, not on the SerialParams.
struct OverlayCase {
    const char* Name;
    LineSettings Given;
    LineSettings Under;
    SerialParams Expected; // Given over Under, then over kDefaults
    std::optional<std::uint32_t> TimeoutMs;
};

// An empty optional means the field was not given, so Over takes it from the layer below.
LineSettings Settings(std::optional<std::uint16_t> baud, std::optional<std::uint16_t> dataBits,
                      std::optional<std::uint16_t> stopBitsCode, std::optional<std::uint16_t> parityCode,
                      std::optional<std::uint32_t> timeoutMs = std::nullopt) {
    LineSettings settings;
    settings.Baud = baud;
    settings.DataBits = dataBits;
    settings.StopBitsCode = stopBitsCode;
    settings.ParityCode = parityCode;
    settings.TimeoutMs = timeoutMs;
    return settings;
}

// Traced for the third case: baud 4800 comes from Given, 7 data bits and parity 0 from Under, stop
// bits from neither so 0 from kDefaults, and the time-out 500 from Under. The fourth case shows
// that a given 0 wins over the default 2: a field counts as given when it has a value, even zero.
const OverlayCase kOverlayCases[] = {
    {"nothing given keeps the defaults", {}, {}, {9600, 8, 0, 2}, std::nullopt},
    {"every field given", Settings(19200, 7, 2, 1, 250), {}, {19200, 7, 2, 1}, 250U},
    {"the line's baud over the base's",
     Settings(4800, {}, {}, {}),
     Settings(19200, 7, {}, 0, 500),
     {4800, 7, 0, 0},
     500U},
    {"parity none given is not the default", Settings({}, {}, {}, 0), {}, {9600, 8, 0, 0}, std::nullopt},
    {"the base alone", {}, Settings({}, {}, 1, {}), {9600, 8, 1, 2}, std::nullopt},
};

TEST(LineSettingsTest, GivenFieldsWinOverTheBaseAndTheDriversDefaults) {
    for (const OverlayCase& c : kOverlayCases) {
        SCOPED_TRACE(c.Name);
        // Two steps: the given settings over the base, then the result over the driver's defaults.
        const LineSettings merged = c.Given.Over(c.Under);
        const SerialParams params = merged.Over(kDefaults);
        EXPECT_EQ(params.Baud, c.Expected.Baud);
        EXPECT_EQ(params.DataBits, c.Expected.DataBits);
        EXPECT_EQ(params.StopBitsCode, c.Expected.StopBitsCode);
        EXPECT_EQ(params.ParityCode, c.Expected.ParityCode);
        EXPECT_EQ(merged.TimeoutMs, c.TimeoutMs);
    }
}

TEST(LineSettingsTest, OpenRecordCarriesPortTimeoutAndSettings) {
    OpenParams params{};
    // Every byte starts as 0x5A, so the name's last byte reading zero afterwards shows it was
    // written.
    std::memset(&params, 0x5A, sizeof params);
    std::string error;
    // "/dev/ttyUSB10" is 13 characters, so "/dev/" is dropped to leave 8; 250 ms becomes 25
    // ten-millisecond units; baud and parity are given, data bits 8 and stop bits 0 come from
    // kDefaults.
    ASSERT_TRUE(FillOpenParams("/dev/ttyUSB10", Settings(19200, {}, {}, 0, 250), kDefaults, params, error)) << error;
    EXPECT_STREQ(params.PortName, "ttyUSB10");
    EXPECT_EQ(params.PortName[sizeof params.PortName - 1], '\0');
    EXPECT_EQ(params.PortEnabled, 1U);
    EXPECT_EQ(params.ReadTimeout, 25U);
    EXPECT_EQ(params.SerialParams.Baud, 19200);
    EXPECT_EQ(params.SerialParams.DataBits, 8);
    EXPECT_EQ(params.SerialParams.StopBitsCode, 0);
    EXPECT_EQ(params.SerialParams.ParityCode, 0);

    // A 22-character path is refused, and the record must come back byte for byte unchanged.
    const OpenParams before = params;
    EXPECT_FALSE(FillOpenParams("/tmp/kv_simulator/link", {}, kDefaults, params, error));
    EXPECT_NE(error.find("at most 11"), std::string::npos) << error;
    EXPECT_EQ(std::memcmp(&before, &params, sizeof params), 0);
}

struct SettingOptionCase {
    const char* Option;
    const char* Value;
    const char* Error; // a part of the refusal; nullptr: accepted
};

// Hex is accepted (0x4B00 is 19200), each range is checked at both edges, parity words are
// case-sensitive, and an option that is not a line setting is refused as unknown.
const SettingOptionCase kSettingOptionCases[] = {
    {"--baud", "19200", nullptr},
    {"--baud", "0x4B00", nullptr},
    {"--baud", "0", "--baud takes a rate from 1 to 65535"},
    {"--baud", "65536", "--baud takes a rate from 1 to 65535"},
    {"--data-bits", "5", nullptr},
    {"--data-bits", "9", "--data-bits takes 5, 6, 7 or 8"},
    {"--parity", "space", nullptr},
    {"--parity", "EVEN", "--parity takes none, odd, even, mark or space"},
    {"--stop-bits", "1.5", nullptr},
    {"--stop-bits", "3", "--stop-bits takes 1, 1.5 or 2"},
    {"--timeout", "600000", nullptr},
    {"--timeout", "600001", "--timeout takes milliseconds from 0 to 600000"},
    {"--library", "x.so", "unknown option --library"},
};

TEST(LineSettingsTest, EachLineSettingOptionTakesItsRangeAndSaysWhatItTakes) {
    for (const SettingOptionCase& c : kSettingOptionCases) {
        SCOPED_TRACE(std::string(c.Option) + " " + c.Value);
        LineSettings settings;
        // An empty string means accepted; the option is also checked to count as a line setting
        // only when it is accepted.
        const std::string error = ApplyLineSetting(c.Option, c.Value, settings);
        if (c.Error == nullptr) {
            EXPECT_EQ(error, "");
            EXPECT_TRUE(IsLineSettingOption(c.Option));
        } else {
            EXPECT_NE(error.find(c.Error), std::string::npos) << error;
        }
    }
}

struct PortNameCase {
    const char* Port;
    bool Fits;
    const char* PortName;
};

// Names of at most 11 characters are kept whole, as "/dev/pts/12"; longer ones lose "/dev/", as
// "/dev/pts/123" becomes "pts/123". "/dev/pts/12345678" still leaves 12 after that, and
// "/dev//ttyUSB10000" leaves "/ttyUSB10000", also 12, so both are refused.
const PortNameCase kPortNameCases[] = {
    {"/dev/pts/5", true, "/dev/pts/5"},
    {"/dev/pts/12", true, "/dev/pts/12"},
    {"/dev/pts/123", true, "pts/123"},
    {"/dev/ttyUSB10", true, "ttyUSB10"},
    {"ttyS0", true, "ttyS0"},
    {"/dev/pts/12345678", false, ""},
    {"/tmp/kv_simulator/link", false, ""},
    {"/dev//ttyUSB10000", false, ""},
};

TEST(LineSettingsTest, PortNameFitsElevenCharactersOrIsRefusedClearly) {
    for (const PortNameCase& c : kPortNameCases) {
        SCOPED_TRACE(c.Port);
        std::string portName;
        std::string error;
        EXPECT_EQ(PortNameFor(c.Port, portName, error), c.Fits);
        if (c.Fits) {
            EXPECT_EQ(portName, c.PortName);
            EXPECT_LE(portName.size(), 11U);
        } else {
            EXPECT_NE(error.find("at most 11"), std::string::npos) << error;
        }
    }
}

struct TimeoutCase {
    std::optional<std::uint32_t> TimeoutMs;
    std::uint32_t TenMs;
};

// Rounded up: 1 and 10 ms are one unit, 11 ms two; no time-out is given as 0, the same as 0 ms.
const TimeoutCase kTimeoutCases[] = {{std::nullopt, 0}, {0U, 0},      {1U, 1},         {10U, 1},
                                     {11U, 2},          {1000U, 100}, {600000U, 60000}};

TEST(LineSettingsTest, TimeoutRoundsUpToTenMillisecondUnits) {
    for (const TimeoutCase& c : kTimeoutCases) {
        LineSettings settings;
        settings.TimeoutMs = c.TimeoutMs;
        EXPECT_EQ(ReadTimeoutTenMs(settings), c.TenMs) << c.TimeoutMs.value_or(0);
    }
}

struct HelpCase {
    const char* ParityAdvice;
    const char* ParityLines; // the parity's help with the advice, as printed
};

// An advice with a newline goes on a second line, indented to the column where the other options'
// descriptions start; advice with no newline stays on the parity line.
const HelpCase kHelpCases[] = {
    {"use none on a\npseudo-terminal",
     "  --parity none|odd|even|mark|space   parity (default: the driver's, even); use none on a\n"
     "                             pseudo-terminal\n"},
    {"none on a\npseudo-terminal",
     "  --parity none|odd|even|mark|space   parity (default: the driver's, even); none on a\n"
     "                             pseudo-terminal\n"},
    {"one line", "  --parity none|odd|even|mark|space   parity (default: the driver's, even); one line\n"},
};

TEST(LineSettingsTest, HelpLinesNameTheDriversDefaultsAndCarryTheParityAdvice) {
    for (const HelpCase& c : kHelpCases) {
        SCOPED_TRACE(c.ParityAdvice);
        EXPECT_EQ(LineSettingsHelp(c.ParityAdvice),
                  std::string("  --baud N                   line speed, 1-65535 (default: the driver's, 9600)\n"
                              "  --data-bits 5|6|7|8        data bits (default: the driver's, 8)\n") +
                      c.ParityLines + "  --stop-bits 1|1.5|2        stop bits (default: the driver's, 1)\n");
    }
}

struct NumberCase {
    const char* Text;
    std::uint64_t Smallest;
    std::uint64_t Largest;
    bool Accepted;
    std::uint64_t Value;
};

constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();

// Bounds are inclusive; 0x or 0X marks hex and needs at least one digit; leading zeros stay
// decimal (007 is 7); signs, spaces, fractions and trailing letters are refused, and so is one
// past 2^64-1 in either base.
const NumberCase kNumberCases[] = {
    {"0", 0, 10, true, 0},
    {"10", 0, 10, true, 10},
    {"11", 0, 10, false, 0},
    {"0", 1, 10, false, 0},
    {"0x1F", 0, 100, true, 31},
    {"0Xff", 0, 255, true, 255},
    {"0x100", 0, 255, false, 0},
    {"007", 0, 10, true, 7},
    {"", 0, 10, false, 0},
    {"0x", 0, 10, false, 0},
    {"-1", 0, 10, false, 0},
    {"+1", 0, 10, false, 0},
    {" 1", 0, 10, false, 0},
    {"1 ", 0, 10, false, 0},
    {"1a", 0, 100, false, 0},
    {"12.5", 0, 100, false, 0},
    {"18446744073709551615", 0, kMost, true, kMost},
    {"18446744073709551616", 0, kMost, false, 0},
    {"0xFFFFFFFFFFFFFFFF", 0, kMost, true, kMost},
    {"0x10000000000000000", 0, kMost, false, 0},
};

TEST(NumberParsingTest, WholeNumbersInTheirRangeAreTakenAndNothingElse) {
    for (const NumberCase& c : kNumberCases) {
        SCOPED_TRACE(std::string("\"") + c.Text + "\"");
        // The seed 12345 shows that a refused text leaves the value untouched.
        std::uint64_t value = 12345;
        EXPECT_EQ(toolscommon::ParseNumber(c.Text, c.Smallest, c.Largest, value), c.Accepted);
        EXPECT_EQ(value, c.Accepted ? c.Value : 12345U);
    }
}

// A uint16 target is bounded by the range given, and an optional target stays empty on refusal but
// holds 0 once "0" is accepted.
TEST(NumberParsingTest, NarrowAndOptionalFieldsAreSetOnlyWhenAccepted) {
    std::uint16_t narrow = 7;
    EXPECT_TRUE(toolscommon::ParseNumber("65535", 0, 65535, narrow));
    EXPECT_EQ(narrow, 65535);
    EXPECT_FALSE(toolscommon::ParseNumber("65536", 0, 65535, narrow));
    EXPECT_EQ(narrow, 65535);
    std::optional<std::uint32_t> optional;
    EXPECT_FALSE(toolscommon::ParseNumber("x", 0, 10, optional));
    EXPECT_FALSE(optional);
    EXPECT_TRUE(toolscommon::ParseNumber("0", 0, 10, optional));
    EXPECT_EQ(optional, 0U);
}

} // namespace
} // namespace client
