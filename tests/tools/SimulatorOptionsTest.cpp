// Parsing of the simulator's command line.
#include <gtest/gtest.h>

#include "CommandInterpreter.h"
#include "SimulatorOptions.h"

namespace simulator {
namespace {

TEST(SimulatorOptionsTest, EveryFaultTakesACountAndAnAlwaysForm) {
    for (const FaultOption& fault : kFaultOptions) {
        SCOPED_TRACE(fault.Name);
        SimulatorOptions counted;
        std::string error;
        // The same error string is reused for both parses and is printed only when a parse fails,
        // so a stale message from the first parse can show up on the second.
        ASSERT_TRUE(ParseSimulatorOptions({"--" + std::string(fault.Name), "3"}, counted, error)) << error;
        EXPECT_EQ(counted.Faults.Window(fault.Kind).FirstCommands, 3U);
        EXPECT_FALSE(counted.Faults.Window(fault.Kind).Always);
        SimulatorOptions always;
        ASSERT_TRUE(ParseSimulatorOptions({"--" + std::string(fault.Name) + "-always"}, always, error)) << error;
        EXPECT_TRUE(always.Faults.Window(fault.Kind).Always);
        // The inner loop checks that each form sets only its own kind: the "-always" form leaves
        // every other kind's Always false, and the counted form leaves every other kind's
        // FirstCommands at 0.
        for (const FaultOption& other : kFaultOptions) {
            if (other.Kind != fault.Kind) {
                EXPECT_FALSE(always.Faults.Window(other.Kind).Always);
                EXPECT_EQ(counted.Faults.Window(other.Kind).FirstCommands, 0U);
            }
        }
    }
}

// Each value option is given once with a distinct number so that a value routed to the wrong field
// would be caught. The one exception is --set, which is given twice for the same item.
TEST(SimulatorOptionsTest, SettingsReachTheirFields) {
    SimulatorOptions options;
    std::string error;
    ASSERT_TRUE(ParseSimulatorOptions({"--link",
                                       "/tmp/plc",
                                       "--log",
                                       "/tmp/plc.log",
                                       "--reply-delay",
                                       "25",
                                       "--baud",
                                       "9600",
                                       "--piece-gap",
                                       "7",
                                       "--faults-after",
                                       "2",
                                       "--hang-up-at",
                                       "5",
                                       "--set",
                                       "DM0001=42",
                                       "--set",
                                       "DM0001=43",
                                       "--lose-percent",
                                       "5",
                                       "--repeat-percent",
                                       "2",
                                       "--late-random-ms",
                                       "500",
                                       "--late-percent",
                                       "25",
                                       "--seed",
                                       "9",
                                       "--flood",
                                       "20000",
                                       "--vanish-after",
                                       "6",
                                       "--vanish-ms",
                                       "250"},
                                      options, error))
        << error;
    EXPECT_EQ(options.LinkPath, "/tmp/plc");
    EXPECT_EQ(options.LogPath, "/tmp/plc.log");
    EXPECT_EQ(options.ReplyDelayMs, 25U);
    EXPECT_EQ(options.Baud, 9600U);
    EXPECT_EQ(options.Faults.PieceGapMs, 7U);
    EXPECT_EQ(options.Faults.FaultsAfter, 2U);
    EXPECT_EQ(options.Faults.HangUpAt, 5U);
    EXPECT_EQ(options.Faults.LosePercent, 5U);
    EXPECT_EQ(options.Faults.RepeatPercent, 2U);
    EXPECT_EQ(options.Faults.LateRandomMs, 500U);
    EXPECT_EQ(options.Faults.LatePercent, 25U);
    EXPECT_EQ(options.Faults.Seed, 9U);
    EXPECT_EQ(options.Faults.FloodBytesPerSecond, 20000U);
    EXPECT_EQ(options.Faults.VanishAfter, 6U);
    EXPECT_EQ(options.Faults.VanishMs, 250U);
    // The reply is "00043", not "00042": the second --set for DM0001 replaced the first, and the
    // reply is zero-padded to five digits.
    EXPECT_EQ(AnswerCommand(options.Memory, "RD DM0001"), "00043");
    // ShowHelp stays false unless --help is among the arguments.
    EXPECT_FALSE(options.ShowHelp);
}

// An empty argument list must parse and leave Baud and ReplyDelayMs at 0. It must also leave the
// HangUpAt and VanishAfter triggers at 0, which the parser refuses as explicit values.
TEST(SimulatorOptionsTest, DefaultsServeWithoutFaultsOrPacing) {
    SimulatorOptions options;
    std::string error;
    ASSERT_TRUE(ParseSimulatorOptions({}, options, error));
    EXPECT_EQ(options.Baud, 0U);
    EXPECT_EQ(options.ReplyDelayMs, 0U);
    EXPECT_EQ(options.Faults.HangUpAt, 0U);
    EXPECT_EQ(options.Faults.VanishAfter, 0U);
    // Commands 1 through 99 are checked against every fault kind, so a default window that opened
    // at any command in that range would fail.
    for (std::uint32_t command = 1; command < 100; ++command) {
        for (const FaultOption& fault : kFaultOptions) {
            EXPECT_FALSE(options.Faults.Applies(fault.Kind, command));
        }
    }
}

// Message is a substring expected in the parser's error text, not the whole text.
struct BadCase {
    std::vector<std::string> Arguments;
    const char* Message;
};

// The cases cover a missing value, negative and non-integer numbers, and 99999999999, which is
// above 4294967295 and so too large for 32 bits. They also cover zero where zero is refused, baud
// above 4000000, vanish-ms above 600000, percents over 100 and an empty path. The remaining cases
// are a refused "-always" suffix, unknown and positional arguments, and malformed --set, --ramp
// and --toggle items.
const BadCase kBadCases[] = {
    {{"--silent"}, "needs a value"},
    {{"--silent", "-1"}, "bad value"},
    {{"--silent", "99999999999"}, "bad value"},
    {{"--baud", "0"}, "bad value"},
    {{"--baud", "4000001"}, "bad value"},
    {{"--hang-up-at", "0"}, "bad value"},
    {{"--vanish-after", "0"}, "bad value"},
    {{"--vanish-ms", "600001"}, "bad value"},
    {{"--reply-delay", "1.5"}, "bad value"},
    {{"--lose-percent", "101"}, "bad value"},
    {{"--repeat-percent", "-2"}, "bad value"},
    {{"--late-percent", "200"}, "bad value"},
    {{"--link", ""}, "bad value"},
    {{"--quiet-always"}, "unknown option"},
    {{"--bogus", "1"}, "unknown option"},
    {{"stray"}, "unexpected argument"},
    {{"--set", "DM0001"}, "--set"},
    {{"--ramp", "DM0001"}, "--ramp \"DM0001\" is not of the form ITEM:PERIOD_MS"},
    {{"--toggle", "00105:0"}, "--toggle \"00105:0\": the period"},
    {{"--ramp", "XY1:10"}, "unknown item"},
};

// --ramp and --toggle entries go into one Changing list in command-line order. Each entry's text
// is split at the colon into Item and PeriodMs.
TEST(SimulatorOptionsTest, RampsAndTogglesAreKeptInOrder) {
    SimulatorOptions options;
    std::string error;
    ASSERT_TRUE(ParseSimulatorOptions({"--ramp", "DM0100:200", "--toggle", "00105:50"}, options, error)) << error;
    ASSERT_EQ(options.Changing.size(), 2U);
    EXPECT_EQ(options.Changing[0].Item, "DM0100");
    EXPECT_EQ(options.Changing[0].PeriodMs, 200U);
    EXPECT_EQ(options.Changing[1].Item, "00105");
    EXPECT_EQ(options.Changing[1].PeriodMs, 50U);
}

TEST(SimulatorOptionsTest, BadArgumentsAreRefusedWithAReason) {
    for (const BadCase& c : kBadCases) {
        // Only the first argument is traced, so the three "--silent" cases are told apart by the
        // message shown after a failure.
        SCOPED_TRACE(c.Arguments.front());
        SimulatorOptions options;
        std::string error;
        EXPECT_FALSE(ParseSimulatorOptions(c.Arguments, options, error));
        // Matching by substring lets the wording around each reason change without breaking the
        // test.
        EXPECT_NE(error.find(c.Message), std::string::npos) << error;
    }
}

TEST(SimulatorOptionsTest, HelpNamesEveryOption) {
    SimulatorOptions options;
    std::string error;
    ASSERT_TRUE(ParseSimulatorOptions({"--help"}, options, error));
    EXPECT_TRUE(options.ShowHelp);
    const std::string usage = SimulatorUsage();
    for (const char* name :
         {"--link",         "--set",          "--init",         "--reply-delay",    "--baud",
          "--log",          "--faults-after", "--piece-gap",    "--hang-up-at",     "-always",
          "--ramp",         "--toggle",       "--lose-percent", "--repeat-percent", "--late-random-ms",
          "--late-percent", "--seed",         "--flood",        "--vanish-after",   "--vanish-ms"}) {
        EXPECT_NE(usage.find(name), std::string::npos) << name;
    }
    // The trailing space requires each bare fault option to appear on its own, not only inside its
    // "--NAME-always" form.
    for (const FaultOption& fault : kFaultOptions) {
        EXPECT_NE(usage.find("--" + std::string(fault.Name) + " "), std::string::npos) << fault.Name;
    }
}

} // namespace
} // namespace simulator
