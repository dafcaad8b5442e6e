// The rows and the trend of dyx_host watch's live table.
#include <gtest/gtest.h>

#include "WatchTable.h"

namespace host {
namespace {

TEST(WatchTableTest, RowsKeepValueRangeChangesAndTimeOfTheLastChange) {
    WatchTable table({"DM$0100", "RD$00105"});
    EXPECT_TRUE(table.Record(0, 0.1, 5, ""));
    EXPECT_FALSE(table.Record(0, 0.2, 5, "")) << "an unchanged value is no change";
    EXPECT_TRUE(table.Record(0, 0.3, 7, ""));
    EXPECT_TRUE(table.Record(0, 0.4, 2, ""));
    EXPECT_TRUE(table.Record(1, 0.4, std::nullopt, "no reply from the controller"));
    EXPECT_FALSE(table.Record(1, 0.5, std::nullopt, "no reply from the controller"));
    const std::vector<std::string> lines = table.Lines();
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_NE(lines[0].find("changed at"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].rfind("DM$0100         2      2      7        2      0.4 s  ", 0), 0U) << lines[1];
    EXPECT_NE(lines[2].find("no reply from the controller"), std::string::npos) << lines[2];
}

TEST(WatchTableTest, TrendScalesBetweenTheLowestAndHighestValue) {
    EXPECT_EQ(WatchTable::Trend({0, 2, 12, 14}), "\u2581\u2582\u2587\u2588");
    EXPECT_EQ(WatchTable::Trend({100, 100}), "\u2581\u2581") << "a flat line sits at the bottom";
    EXPECT_EQ(WatchTable::Trend({}), "");
}

TEST(WatchTableTest, TrendShowsOnlyTheMostRecentValues) {
    WatchTable table({"DM$0100"});
    for (std::uint16_t value = 0; value < kTrendLength + 10; ++value) {
        table.Record(0, value, value, "");
    }
    const std::string line = table.Lines()[1];
    std::size_t blocks = 0;
    for (std::size_t at = line.find("\xE2\x96"); at != std::string::npos; at = line.find("\xE2\x96", at + 3)) {
        ++blocks;
    }
    EXPECT_EQ(blocks, kTrendLength);
}

} // namespace
} // namespace host
