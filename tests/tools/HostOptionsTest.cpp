// Parsing of dyx_host's command line and the values it derives for the driver's records.
#include <gtest/gtest.h>

#include <sstream>

#include "HostCommands.h"
#include "HostOptions.h"

namespace host {
namespace {

// Positional arguments and options can interleave: RD$00105 after --port still becomes the second
// address. By the table below, odd is parity code 1 and 1.5 is stop-bits code 1. --type accepts a
// hex number as well as a name.
TEST(HostOptionsTest, ReadWithEveryLineSettingFillsEveryField) {
    HostOptions options;
    std::string error;
    ASSERT_TRUE(ParseHostOptions({"read", "DM$0001", "--port", "/dev/pts/3", "RD$00105", "--baud", "19200",
                                  "--data-bits", "7", "--parity", "odd", "--stop-bits", "1.5", "--timeout", "250",
                                  "--type", "0x106", "--library", "/tmp/x.so"},
                                 options, error))
        << error;
    EXPECT_EQ(options.Command, HostCommand::Read);
    EXPECT_EQ(options.Addresses, (std::vector<std::string>{"DM$0001", "RD$00105"}));
    EXPECT_EQ(options.Port, "/dev/pts/3");
    EXPECT_EQ(options.Line.Baud, 19200);
    EXPECT_EQ(options.Line.DataBits, 7);
    EXPECT_EQ(options.Line.ParityCode, 1);
    EXPECT_EQ(options.Line.StopBitsCode, 1);
    EXPECT_EQ(options.Line.TimeoutMs, 250U);
    EXPECT_EQ(options.DataType, 0x106U);
    EXPECT_EQ(options.LibraryPath, "/tmp/x.so");
}

struct LineNameCase {
    const char* Option;
    const char* Value;
    std::uint16_t Code;
};

// Parity names map to 0 through 4 in the order none, odd, even, mark, space. Stop bits map 1, 1.5,
// 2 to 0, 1, 2.
const LineNameCase kLineNameCases[] = {
    {"--parity", "none", 0},  {"--parity", "odd", 1},  {"--parity", "even", 2},   {"--parity", "mark", 3},
    {"--parity", "space", 4}, {"--stop-bits", "1", 0}, {"--stop-bits", "1.5", 1}, {"--stop-bits", "2", 2},
};

TEST(HostOptionsTest, LineSettingNamesBecomeTheDriverCodes) {
    for (const LineNameCase& c : kLineNameCases) {
        SCOPED_TRACE(std::string(c.Option) + " " + c.Value);
        HostOptions options;
        std::string error;
        ASSERT_TRUE(ParseHostOptions({"read", "DM$0001", "--port", "ttyS0", c.Option, c.Value}, options, error))
            << error;
        // ParityCode and StopBitsCode are std::optional. The reference binds to whichever one the
        // case's option sets, and EXPECT_EQ compares it with the plain code.
        const std::optional<std::uint16_t>& code =
            std::string(c.Option) == "--parity" ? options.Line.ParityCode : options.Line.StopBitsCode;
        EXPECT_EQ(code, c.Code);
    }
}

TEST(HostOptionsTest, WriteTakesAnAddressAndAValue) {
    HostOptions options;
    std::string error;
    // 65535 is the largest value write accepts; 65536 and -1 fail in the usage-error table.
    ASSERT_TRUE(ParseHostOptions({"write", "DM$0001", "65535", "--port", "ttyS0"}, options, error)) << error;
    EXPECT_EQ(options.Command, HostCommand::Write);
    EXPECT_EQ(options.Addresses, std::vector<std::string>{"DM$0001"});
    EXPECT_EQ(options.Value, 65535);
}

TEST(HostOptionsTest, WatchTakesIntervalAndCount) {
    HostOptions options;
    std::string error;
    ASSERT_TRUE(
        ParseHostOptions({"watch", "DM$0001", "--port", "ttyS0", "--interval", "20", "--count", "3"}, options, error));
    EXPECT_EQ(options.Command, HostCommand::Watch);
    EXPECT_EQ(options.IntervalMs, 20U);
    EXPECT_EQ(options.Count, 3U);
}

struct UsageErrorCase {
    std::vector<std::string> Arguments;
    const char* Message;
};

// Each message only needs to appear somewhere in the error text. "--baud=fast" shows that the
// equals form goes through the same range check. DM$9999..+2 fails because the second address
// would need five digits. DM$0100..DM$01009 fails because both ends must have the same digit
// count. Commands reject options that don't belong to them by name.
const UsageErrorCase kUsageErrorCases[] = {
    {{}, "no command"},
    {{"frobnicate"}, "unknown command"},
    {{"describe", "DM$0001"}, "wrong number of arguments"},
    {{"check"}, "wrong number of arguments"},
    {{"read", "DM$0001"}, "needs --port"},
    {{"write", "DM$0001", "--port", "ttyS0"}, "wrong number of arguments"},
    {{"write", "DM$0001", "65536", "--port", "ttyS0"}, "0 to 65535"},
    {{"write", "DM$0001", "-1", "--port", "ttyS0"}, "0 to 65535"},
    {{"watch", "--port", "ttyS0"}, "wrong number of arguments"},
    {{"read", "DM$0001", "--port"}, "needs a value"},
    {{"read", "DM$0001", "--port", "ttyS0", "--baud", "65536"}, "1 to 65535"},
    {{"read", "DM$0001", "--port", "ttyS0", "--baud", "0"}, "1 to 65535"},
    {{"read", "DM$0001", "--port", "ttyS0", "--data-bits", "9"}, "5, 6, 7 or 8"},
    {{"read", "DM$0001", "--port", "ttyS0", "--parity", "EVEN"}, "none, odd, even"},
    {{"read", "DM$0001", "--port", "ttyS0", "--stop-bits", "3"}, "1, 1.5 or 2"},
    {{"read", "DM$0001", "--port", "ttyS0", "--timeout", "ten"}, "--timeout"},
    {{"read", "DM$0001", "--port", "ttyS0", "--type", "byte"}, "word, bit"},
    {{"watch", "DM$0001", "--port", "ttyS0", "--count", "0"}, "at least 1"},
    {{"watch", "DM$0001", "--port", "ttyS0", "--interval", "0"}, "--interval"},
    {{"read", "DM$0001", "--port", "ttyS0", "--verbose", "1"}, "unknown option --verbose"},
    {{"read", "DM$0001", "--port", "ttyS0", "--verbose"}, "unknown option --verbose"},
    {{"read", "DM$0001", "--port", "ttyS0", "--baud=fast"}, "1 to 65535"},
    {{"write", "RD$00105", "2", "--port", "ttyS0"}, "a bit takes only 0 or 1"},
    {{"write", "DM$0001", "2", "--port", "ttyS0", "--type", "bit"}, "a bit takes only 0 or 1"},
    {{"check", "DM$0001", "--port", "ttyS0"}, "--port is not an option of check"},
    {{"describe", "--timeout", "10"}, "--timeout is not an option of describe"},
    {{"read", "DM$0001", "--port", "ttyS0", "--csv"}, "--csv is not an option of read"},
    {{"read", "DM$0001", "--port", "ttyS0", "--interval", "5"}, "--interval is not an option of read"},
    {{"watch", "DM$0001", "--port", "ttyS0", "--keep-going"}, "--keep-going is not an option of watch"},
    {{"read", "DM$0001", "--port", "ttyS0", "--trace=yes"}, "--trace takes no value"},
    {{"probe", "DM$0001", "--port", "ttyS0"}, "wrong number of arguments for probe"},
    {{"probe", "--port", "ttyS0", "--baud", "9600"}, "--baud is not an option of probe"},
    {{"probe"}, "probe needs --port"},
    {{"read", "DM$0109..DM$0100", "--port", "ttyS0"}, "the range DM$0109..DM$0100 must be"},
    {{"read", "DM$0100..TM$0101", "--port", "ttyS0"}, "must be FIRST..LAST"},
    {{"read", "DM$0100..DM$01009", "--port", "ttyS0"}, "must be FIRST..LAST"},
    {{"read", "DM$0100..+0", "--port", "ttyS0"}, "FIRST..+COUNT"},
    {{"read", "DM$0100..+1001", "--port", "ttyS0"}, "at most 1000"},
    {{"read", "DM$9999..+2", "--port", "ttyS0"}, "must be"},
    {{"read", "DM$..+2", "--port", "ttyS0"}, "must be"},
    {{"write", "DM$0100..+2", "5", "--port", "ttyS0"}, "write takes one address"},
};

struct RangeCase {
    std::vector<std::string> Given;
    std::vector<std::string> Addresses;
};

// The prefix comes from FIRST, so dm$0098..DM$0101 gives lower-case addresses. The count keeps the
// digit width: 0098 becomes 0099, 0100, 0101. RTR0005..+2 gives two addresses before the plain
// DM$0001, and a range whose ends are equal gives one address.
const RangeCase kRangeCases[] = {
    {{"DM$0100..DM$0103"}, {"DM$0100", "DM$0101", "DM$0102", "DM$0103"}},
    {{"dm$0098..DM$0101"}, {"dm$0098", "dm$0099", "dm$0100", "dm$0101"}},
    {{"RTR0005..+2", "DM$0001"}, {"RTR0005", "RTR0006", "DM$0001"}},
    {{"RD$00105..RD$00105"}, {"RD$00105"}},
};

TEST(HostOptionsTest, RangesCountUpTheTrailingDigits) {
    for (const RangeCase& c : kRangeCases) {
        SCOPED_TRACE(c.Given.front());
        std::vector<std::string> arguments{"read"};
        arguments.insert(arguments.end(), c.Given.begin(), c.Given.end());
        // Every range case is a read, which needs --port to parse.
        arguments.insert(arguments.end(), {"--port", "ttyS0"});
        HostOptions options;
        std::string error;
        ASSERT_TRUE(ParseHostOptions(arguments, options, error)) << error;
        EXPECT_EQ(options.Addresses, c.Addresses);
    }
}

TEST(HostOptionsTest, OptionsTakeTheirValueAfterAnEqualsSignToo) {
    HostOptions options;
    std::string error;
    // --csv and --trace take no value, while the other options here use the equals form.
    ASSERT_TRUE(ParseHostOptions(
        {"watch", "DM$0001", "--port=/dev/pts/3", "--timeout=250", "--interval=20", "--csv", "--trace", "--type=word"},
        options, error))
        << error;
    EXPECT_EQ(options.Port, "/dev/pts/3");
    EXPECT_EQ(options.Line.TimeoutMs, 250U);
    EXPECT_EQ(options.IntervalMs, 20U);
    EXPECT_TRUE(options.Csv);
    EXPECT_TRUE(options.Trace);
    EXPECT_FALSE(options.KeepGoing);
    // DataType is an optional, and --type=word sets it to 0, the same type DataTypeFor guesses for
    // a four-digit word address.
    EXPECT_EQ(options.DataType, 0U);
    // The same options object is parsed again without being reset. KeepGoing is false after the
    // first parse and must become true here.
    ASSERT_TRUE(ParseHostOptions({"read", "DM$0001", "DM$0002", "--port", "ttyS0", "--keep-going"}, options, error));
    EXPECT_TRUE(options.KeepGoing);
    ASSERT_TRUE(ParseHostOptions({"probe", "--port", "ttyS0", "--timeout", "50"}, options, error)) << error;
    EXPECT_EQ(options.Command, HostCommand::Probe);
}

TEST(HostOptionsTest, UsageErrorsSayWhatIsWrong) {
    for (const UsageErrorCase& c : kUsageErrorCases) {
        SCOPED_TRACE(c.Message);
        HostOptions options;
        std::string error;
        // Every case must fail, and the error must say why.
        EXPECT_FALSE(ParseHostOptions(c.Arguments, options, error));
        EXPECT_NE(error.find(c.Message), std::string::npos) << error;
    }
}

struct DataTypeCase {
    const char* Address;
    std::optional<std::uint32_t> Given;
    std::uint32_t DataType;
};

// With no type given, an address whose digits after the last '$' number exactly five gets 6, and
// any other length gets 0: four digits, two digits, six digits, or an empty address. A given type
// always wins, even 0 on a five-digit address.
const DataTypeCase kDataTypeCases[] = {
    {"DM$1234", std::nullopt, 0}, {"RD$00105", std::nullopt, 6}, {"M$$00000", std::nullopt, 6},
    {"DM$12", std::nullopt, 0},   {"", std::nullopt, 0},         {"RD$001050", std::nullopt, 0},
    {"DM$1234", 6U, 6},           {"RD$00105", 0U, 0},           {"RD$00105", 0x106U, 0x106},
};

TEST(HostOptionsTest, DataTypeIsGuessedFromTheLengthUnlessGiven) {
    for (const DataTypeCase& c : kDataTypeCases) {
        SCOPED_TRACE(c.Address);
        HostOptions options;
        // Setting DataType directly skips parsing, so only the guess in DataTypeFor is exercised.
        options.DataType = c.Given;
        EXPECT_EQ(DataTypeFor(options, c.Address), c.DataType);
    }
}

TEST(HostOptionsTest, HelpDocumentsEveryCommandOptionAndExitStatus) {
    std::ostringstream out;
    std::ostringstream err;
    // --help prints to the out stream, returns 0 and writes nothing to err.
    EXPECT_EQ(RunHost({"--help"}, out, err), 0);
    // The numbers 64 and 69 are the exit statuses checked in the next test, so the help must
    // document them too.
    for (const char* word : {"describe",
                             "check",
                             "read",
                             "write",
                             "watch",
                             "--type",
                             "--port",
                             "--baud",
                             "--data-bits",
                             "--parity",
                             "--stop-bits",
                             "--timeout",
                             "--interval",
                             "--count",
                             "--library",
                             "64",
                             "69",
                             "probe",
                             "--trace",
                             "--csv",
                             "--keep-going",
                             "no reply from the controller",
                             "permission denied",
                             "130"}) {
        EXPECT_NE(out.str().find(word), std::string::npos) << word;
    }
    EXPECT_EQ(err.str(), "");
}

TEST(HostOptionsTest, UsageErrorAndMissingLibraryHaveTheirOwnStatus) {
    std::ostringstream out;
    std::ostringstream err;
    // A usage error returns 64 before any library load is tried.
    EXPECT_EQ(RunHost({"read", "DM$0001"}, out, err), 64);
    EXPECT_NE(err.str().find("needs --port"), std::string::npos);
    // The same streams are reused, so err holds both messages. out stays empty through both calls,
    // since neither failing command prints a result.
    EXPECT_EQ(RunHost({"describe", "--library", "/nonexistent/DYXWNKV.so"}, out, err), 69);
    EXPECT_NE(err.str().find("cannot load the driver library /nonexistent/DYXWNKV.so"), std::string::npos) << err.str();
    EXPECT_EQ(out.str(), "");
}

} // namespace
} // namespace host
