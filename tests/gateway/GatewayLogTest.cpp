// The gateway's log: the time each line starts with, and the summary of a failure that repeats at
// every poll, on a clock the test drives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GatewayLog.h"

namespace {

using gateway::RepeatedFailure;
using std::chrono::milliseconds;

struct StampCase {
    const char* Name;
    long long MsSinceEpoch;
    bool Journal;
    const char* Expected;
};

TEST(GatewayLogTest, LinesStartWithTheUtcTimeInMillisecondsUnlessTheJournalStampsThem) {
    const StampCase cases[] = {
        {"the epoch", 0, false, "1970-01-01T00:00:00.000Z "},
        {"milliseconds kept, not rounded", 1796948603999, false, "2026-12-11T00:23:23.999Z "},
        {"a leap day", 1709164800001, false, "2024-02-29T00:00:00.001Z "},
        {"under the journal", 1796948603999, true, ""},
    };
    for (const StampCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::chrono::system_clock::time_point now{milliseconds(c.MsSinceEpoch)};
        EXPECT_EQ(gateway::LogTimeStamp(now, c.Journal), c.Expected);
    }
}

// One step of a run: a failure or its end at a time in ms from the start, and the line logged then
// ("FIRST" for a failure the caller logs in full, "" for nothing).
struct Step {
    bool Failure;
    long long AtMs;
    const char* Logged;
};

struct SummaryCase {
    const char* Name;
    std::vector<Step> Steps;
};

TEST(GatewayLogTest, RepeatedFailureIsLoggedOnceThenSummarisedWhenItEndsOrOnceAMinute) {
    const char* const kFirst = "FIRST";
    const SummaryCase cases[] = {
        {"one failure that ends has nothing to summarise", {{true, 0, kFirst}, {false, 500, ""}}},
        {"repeats are told when the failure ends",
         {{true, 0, kFirst},
          {true, 200, ""},
          {true, 400, ""},
          {true, 600, ""},
          {false, 2500, "x: 3 more times in the last 3 s"}}},
        {"one repeat is one more time",
         {{true, 0, kFirst}, {true, 200, ""}, {false, 300, "x: 1 more time in the last 1 s"}}},
        {"a minute of repeats is told while it lasts, then counting starts again",
         {{true, 0, kFirst},
          {true, 30000, ""},
          {true, 59999, ""},
          {true, 60000, "x: 3 more times in the last 60 s"},
          {true, 61000, ""},
          {false, 62000, "x: 1 more time in the last 2 s"}}},
        {"each minute gets its summary",
         {{true, 0, kFirst},
          {true, 60000, "x: 1 more time in the last 60 s"},
          {true, 120000, "x: 1 more time in the last 60 s"},
          {false, 120001, ""}}},
        {"a failure after the end is a new first one",
         {{true, 0, kFirst},
          {true, 100, ""},
          {false, 200, "x: 1 more time in the last 1 s"},
          {true, 300, kFirst},
          {false, 400, ""}}},
        {"an end without a failure says nothing", {{false, 0, ""}, {true, 10, kFirst}}},
    };
    for (const SummaryCase& c : cases) {
        SCOPED_TRACE(c.Name);
        RepeatedFailure failure("x");
        const RepeatedFailure::Clock::time_point start{};
        for (const Step& step : c.Steps) {
            SCOPED_TRACE(step.AtMs);
            const RepeatedFailure::Clock::time_point now = start + milliseconds(step.AtMs);
            std::string logged;
            if (step.Failure) {
                std::string summary;
                logged = failure.Failed(now, summary) ? kFirst : summary;
                EXPECT_TRUE(failure.Failing());
            } else {
                logged = failure.Ended(now);
                EXPECT_FALSE(failure.Failing());
            }
            EXPECT_EQ(logged, step.Logged);
        }
    }
}

// Failures that come as separate events end their run once none came for the quiet time; the
// summary covers the repeats up to the last one.
TEST(GatewayLogTest, EventFailuresAreSummarisedOnceQuiet) {
    struct QuietStep {
        bool Failure; // a failure at AtMs, or a look at whether the run is quiet
        int AtMs;
        const char* Logged;
    };
    const char* const kFirst = "FIRST";
    const std::vector<QuietStep> steps = {
        {false, 0, ""}, // no run: nothing to end
        {true, 0, kFirst},
        {true, 1000, ""},
        {true, 2500, ""},
        {false, 12000, ""}, // 9.5 s quiet: still the same run
        {false, 12500, "x: 2 more times in the last 3 s"},
        {false, 13000, ""}, // ended already
        {true, 14000, kFirst},
        {false, 30000, ""}, // a run of one: nothing to summarise
        {true, 31000, kFirst},
    };
    RepeatedFailure failure("x");
    const RepeatedFailure::Clock::time_point start{};
    for (const QuietStep& step : steps) {
        SCOPED_TRACE(step.AtMs);
        const RepeatedFailure::Clock::time_point now = start + milliseconds(step.AtMs);
        std::string logged;
        if (step.Failure) {
            std::string summary;
            logged = failure.Failed(now, summary) ? kFirst : summary;
        } else {
            logged = failure.EndedIfQuiet(now, std::chrono::seconds(10));
        }
        EXPECT_EQ(logged, step.Logged);
    }
}

} // namespace
