// The live view of dyx_host watch: one row per address with its value, minimum, maximum, number of
// changes, time of the last change and a trend of recent values drawn with block characters.
#ifndef DYX_HOST_WATCH_TABLE_H
#define DYX_HOST_WATCH_TABLE_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace host {

// `when` as ISO 8601 local time to the millisecond with the local offset from UTC, the wall-clock
// column of watch --csv: "2026-12-13T01:30:05.123+00:00".
std::string LocalTimeStamp(std::chrono::system_clock::time_point when);

// How many recent values the trend shows.
constexpr std::size_t kTrendLength = 24;

class WatchTable {
public:
    explicit WatchTable(std::vector<std::string> addresses);

    // Records a poll of row `row` at `seconds` since the start: a value, or a failure in a few words.
    // Returns true when what the row shows changed (a new value, or a new failure).
    bool Record(std::size_t row, double seconds, std::optional<std::uint16_t> value, const std::string& failure);

    // The table as lines without line ends: a header and one line per address.
    std::vector<std::string> Lines() const;

    // The trend of `values` scaled between their minimum and maximum, one block character (UTF-8) each.
    static std::string Trend(const std::deque<std::uint16_t>& values);

private:
    struct Row {
        std::string Address;
        std::optional<std::uint16_t> Value;
        std::uint16_t Minimum = 0;
        std::uint16_t Maximum = 0;
        std::uint64_t Changes = 0;
        double LastChange = 0;
        std::string Failure;
        std::deque<std::uint16_t> Recent;
    };
    std::vector<Row> Rows;
};

} // namespace host

#endif
