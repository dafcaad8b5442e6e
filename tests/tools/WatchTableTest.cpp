// The rows and the trend of dyx_host watch's live table.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <string>

#include "WatchTable.h"

namespace host {
namespace {

TEST(WatchTableTest, RowsKeepValueRangeChangesAndTimeOfTheLastChange) {
    WatchTable table({"DM$0100", "RD$00105"});
    // Record returns true when the row's value or message differs from the one before, and false
    // when both repeat.
    EXPECT_TRUE(table.Record(0, 0.1, 5, ""));
    EXPECT_FALSE(table.Record(0, 0.2, 5, "")) << "an unchanged value is no change";
    EXPECT_TRUE(table.Record(0, 0.3, 7, ""));
    EXPECT_TRUE(table.Record(0, 0.4, 2, ""));
    EXPECT_TRUE(table.Record(1, 0.4, std::nullopt, "no reply from the controller"));
    EXPECT_FALSE(table.Record(1, 0.5, std::nullopt, "no reply from the controller"));
    const std::vector<std::string> lines = table.Lines();
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_NE(lines[0].find("changed at"), std::string::npos) << lines[0];
    // rfind(..., 0) == 0 is a prefix test. The values 5, 5, 7, 2 give the columns 2, 2, 7 and 2,
    // followed by 0.4 s. The two changes counted are 5 to 7 and 7 to 2, so the first value does
    // not count as a change. The time is that of the last change.
    EXPECT_EQ(lines[1].rfind("DM$0100         2      2      7        2      0.4 s  ", 0), 0U) << lines[1];
    // Row 2 records no value, only the message, which the line shows in place of one.
    EXPECT_NE(lines[2].find("no reply from the controller"), std::string::npos) << lines[2];
}

TEST(WatchTableTest, TrendScalesBetweenTheLowestAndHighestValue) {
    // The values map onto the eight block levels from U+2581 to U+2588 across the span 0 to 14.
    // Scaling by 7/14 and rounding down gives levels 0, 1, 6 and 7.
    EXPECT_EQ(WatchTable::Trend({0, 2, 12, 14}), "\u2581\u2582\u2587\u2588");
    EXPECT_EQ(WatchTable::Trend({100, 100}), "\u2581\u2581") << "a flat line sits at the bottom";
    EXPECT_EQ(WatchTable::Trend({}), "");
}

TEST(WatchTableTest, TrendShowsOnlyTheMostRecentValues) {
    WatchTable table({"DM$0100"});
    // kTrendLength + 10 values are recorded, with each value also used as its own time.
    for (std::uint16_t value = 0; value < kTrendLength + 10; ++value) {
        table.Record(0, value, value, "");
    }
    const std::string line = table.Lines()[1];
    std::size_t blocks = 0;
    // Each block character is three bytes in UTF-8, starting with E2 96, so the search steps
    // forward by three bytes.
    for (std::size_t at = line.find("\xE2\x96"); at != std::string::npos; at = line.find("\xE2\x96", at + 3)) {
        ++blocks;
    }
    EXPECT_EQ(blocks, kTrendLength);
}

struct StampCase {
    const char* Zone; // a POSIX TZ value: "XYZ-5:30" is 5 h 30 min east of UTC
    long long EpochMs;
    const char* Stamp;
};

// 1797125405123 ms is 2026-12-13 01:30:05.123 UTC; 1798761599999 ms is 2026-12-31 23:59:59.999 UTC.
const StampCase kStampCases[] = {
    {"UTC0", 1797125405123, "2026-12-13T01:30:05.123+00:00"},
    {"XYZ-5:30", 1797125405123, "2026-12-13T07:00:05.123+05:30"},
    {"XYZ+3", 1797125405123, "2026-12-12T22:30:05.123-03:00"},
    {"XYZ-1", 1798761599999, "2027-01-01T00:59:59.999+01:00"},
    {"XYZ+9:45", 1767225600000, "2025-12-31T14:15:00.000-09:45"},
};

TEST(WatchTableTest, LocalTimeStampIsIso8601WithTheLocalOffset) {
    // The caller's TZ is saved as a string before it is overwritten, because the pointer from
    // getenv may not stay valid.
    const char* saved = getenv("TZ");
    const std::string savedZone = saved != nullptr ? saved : "";
    for (const StampCase& c : kStampCases) {
        SCOPED_TRACE(c.Zone);
        setenv("TZ", c.Zone, 1);
        // tzset is needed so that local-time conversion picks up the new TZ value.
        tzset();
        const std::chrono::system_clock::time_point when{std::chrono::milliseconds(c.EpochMs)};
        EXPECT_EQ(LocalTimeStamp(when), c.Stamp);
    }
    if (saved != nullptr) {
        setenv("TZ", savedZone.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    // TZ is restored, or unset if it was absent, so later tests see the original zone.
    tzset();
}

} // namespace
} // namespace host
