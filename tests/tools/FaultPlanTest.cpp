// Which commands a fault hits, and the reply bytes it makes.
#include <gtest/gtest.h>

#include "FaultPlan.h"

namespace simulator {
namespace {

// A plan's window settings, a command number counted from 1, and whether a fault of any kind
// applies to that command.
struct WindowCase {
    std::uint32_t FaultsAfter;
    std::uint32_t FirstCommands;
    bool Always;
    std::uint32_t CommandNumber;
    bool Applies;
};

// The window begins after the first FaultsAfter commands and covers FirstCommands commands, or
// every later command when Always is set. With FaultsAfter 1 and FirstCommands 1, command 1 is
// clean, command 2 is hit and command 3 is clean again. With FaultsAfter 3 and Always, command 3
// is clean and command 4 is hit. FirstCommands 0 without Always hits nothing.
const WindowCase kWindowCases[] = {
    {0, 0, false, 1, false}, {0, 2, false, 1, true},   {0, 2, false, 2, true},  {0, 2, false, 3, false},
    {0, 0, true, 1, true},   {0, 0, true, 1000, true}, {1, 1, false, 1, false}, {1, 1, false, 2, true},
    {1, 1, false, 3, false}, {3, 0, true, 3, false},   {3, 0, true, 4, true},
};

// Every kind in kFaultOptions gets the same window, so Applies must treat all kinds alike.
TEST(FaultPlanTest, FaultAppliesOnlyInsideItsWindow) {
    for (const WindowCase& c : kWindowCases) {
        SCOPED_TRACE(testing::Message() << "after " << c.FaultsAfter << " first " << c.FirstCommands << " always "
                                        << c.Always << " command " << c.CommandNumber);
        for (const FaultOption& fault : kFaultOptions) {
            FaultPlan plan;
            plan.FaultsAfter = c.FaultsAfter;
            plan.Window(fault.Kind) = FaultWindow{c.FirstCommands, c.Always};
            EXPECT_EQ(plan.Applies(fault.Kind, c.CommandNumber), c.Applies) << fault.Name;
        }
    }
}

// The faults whose windows cover command 1, the reply text, the exact bytes expected, and whether
// they are sent in pieces.
struct ShapeCase {
    std::vector<FaultKind> Faults;
    const char* Text;
    std::string Bytes;
    bool InPieces;
};

// 320 characters cycling through '0' to '9': the body LongLine sends in place of the reply.
std::string Digits320() {
    std::string text;
    for (int i = 0; i < 320; ++i) {
        text += static_cast<char>('0' + i % 10);
    }
    return text;
}

// WrongLength drops the last character ("00042" becomes "0004", "1" becomes nothing). Faults
// stack: stray bytes go in front, the shortened text follows, and the CR is left out. An injected
// E1 is itself shortened to "E" when WrongLength also applies.
const ShapeCase kShapeCases[] = {
    {{}, "00042", "00042\r\n", false},
    {{FaultKind::WrongLength}, "00042", "0004\r\n", false},
    {{FaultKind::WrongLength}, "1", "\r\n", false},
    {{FaultKind::LongLine}, "OK", Digits320() + "\r\n", false},
    {{FaultKind::LoneLineFeed}, "CC", "\n", false},
    {{FaultKind::LineEndOnly}, "CC", "\r\n", false},
    {{FaultKind::MissingCarriageReturn}, "OK", "OK\n", false},
    {{FaultKind::StrayBytes}, "OK", std::string("\xFF\x00#OK\r\n", 7), false},
    {{FaultKind::SlowPieces}, "OK", "OK\r\n", true},
    {{FaultKind::LateLine}, "00042", "00042\r\n99999\r\n", false},
    {{FaultKind::WrongLength, FaultKind::MissingCarriageReturn, FaultKind::StrayBytes},
     "00042",
     std::string("\xFF\x00#0004\n", 8),
     false},
    {{FaultKind::LoneLineFeed, FaultKind::LateLine}, "OK", "\n99999\r\n", false},
    {{FaultKind::CommandError}, "00042", "E0\r\n", false},
    {{FaultKind::RangeError}, "OK", "E1\r\n", false},
    {{FaultKind::RangeError, FaultKind::WrongLength}, "OK", "E\r\n", false},
};

// FaultsAfter 1 keeps command 1 clean. On command 2 both E0 (first command of its window) and E1
// (always) apply, and the expected bytes show E0 taking precedence. Command 3 is past E0's window,
// so only E1 is left. A default plan injects nothing.
TEST(FaultPlanTest, InjectedErrorRepliesKeepTheCommandFromRunning) {
    FaultPlan plan;
    plan.FaultsAfter = 1;
    plan.Window(FaultKind::CommandError).FirstCommands = 1;
    plan.Window(FaultKind::RangeError).Always = true;
    EXPECT_FALSE(InjectsErrorReply(plan, 1));
    EXPECT_TRUE(InjectsErrorReply(plan, 2));
    EXPECT_EQ(ShapeReply(plan, 2, "00042").Bytes, "E0\r\n") << "E0 wins over E1";
    EXPECT_EQ(ShapeReply(plan, 3, "00042").Bytes, "E1\r\n");
    FaultPlan clean;
    EXPECT_FALSE(InjectsErrorReply(clean, 1));
}

// Each case's window covers command 1 only, so command 2 must come back as the plain text plus CR
// LF, sent in one piece.
TEST(FaultPlanTest, ShapedReplyCarriesEveryFaultThatApplies) {
    for (const ShapeCase& c : kShapeCases) {
        SCOPED_TRACE(c.Text + std::string(" with ") + std::to_string(c.Faults.size()) + " faults");
        FaultPlan plan;
        for (FaultKind kind : c.Faults) {
            plan.Window(kind).FirstCommands = 1;
        }
        const ShapedReply first = ShapeReply(plan, 1, c.Text);
        EXPECT_EQ(first.Bytes, c.Bytes);
        EXPECT_EQ(first.InPieces, c.InPieces);
        const ShapedReply second = ShapeReply(plan, 2, c.Text);
        EXPECT_EQ(second.Bytes, c.Text + std::string("\r\n"));
        EXPECT_FALSE(second.InPieces);
    }
}

// kFaultOptions is indexed by each kind's enum value; names must be unique, and neither a name nor
// its help may be empty.
TEST(FaultPlanTest, EveryFaultKindHasOneOptionName) {
    for (std::size_t i = 0; i < kFaultOptions.size(); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(kFaultOptions[i].Kind), i);
        EXPECT_FALSE(kFaultOptions[i].Name.empty());
        EXPECT_FALSE(kFaultOptions[i].Help.empty());
        for (std::size_t j = 0; j < i; ++j) {
            EXPECT_NE(kFaultOptions[i].Name, kFaultOptions[j].Name);
        }
    }
}

} // namespace
} // namespace simulator
