// Keeps and draws the rows of the watch table.
#include "WatchTable.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace host {
namespace {

// Eight block characters from lowest to highest, each a UTF-8 string; Trend picks one by an index
// from 0 to kBlockCount - 1.
const char* const kBlocks[] = {"\u2581", "\u2582", "\u2583", "\u2584", "\u2585", "\u2586", "\u2587", "\u2588"};
constexpr std::size_t kBlockCount = sizeof kBlocks / sizeof kBlocks[0];

constexpr long kSecondsPerDay = 86400;

// The local offset from UTC in seconds, from the same instant broken down both ways: the fields
// differ by at most a day, across a year's end too.
long OffsetSeconds(const std::tm& local, const std::tm& utc) {
    // A different year means the instants fall on either side of a year's end, where tm_yday
    // wraps, so the day difference is taken as plus or minus one instead of subtracting days of
    // the year.
    const long days =
        local.tm_year != utc.tm_year ? (local.tm_year > utc.tm_year ? 1 : -1) : local.tm_yday - utc.tm_yday;
    // For example, local 01:30 on the next day against UTC 23:30 gives 1 day and -22 hours: 86400
    // - 79200 = 7200 seconds, printed as +02:00.
    return days * kSecondsPerDay + (local.tm_hour - utc.tm_hour) * 3600L + (local.tm_min - utc.tm_min) * 60L +
           (local.tm_sec - utc.tm_sec);
}

} // namespace

std::string LocalTimeStamp(std::chrono::system_clock::time_point when) {
    using std::chrono::duration_cast;
    const auto sinceEpoch = when.time_since_epoch();
    const auto seconds = duration_cast<std::chrono::seconds>(sinceEpoch);
    // The part of a second below the whole seconds, from 0 to 999 for instants after the epoch,
    // printed as three digits.
    const long long milliseconds = duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds).count();
    const std::time_t whole = static_cast<std::time_t>(seconds.count());
    // watch calls this from its one thread only: the broken-down times are copied at once.
    const std::tm local = *std::localtime(&whole);
    const std::tm utc = *std::gmtime(&whole);
    const long offset = OffsetSeconds(local, utc);
    // The offset's size in minutes, with the sign printed on its own: -19800 seconds gives 330
    // minutes, written as -05:30.
    const long offsetMinutes = (offset < 0 ? -offset : offset) / 60;
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%s.%03lld%c%02ld:%02ld", date, milliseconds, offset < 0 ? '-' : '+',
                  offsetMinutes / 60, offsetMinutes % 60);
    return stamp;
}

// Rows keep the order of `addresses`, so the index that Record takes is an address's position in
// this list.
WatchTable::WatchTable(std::vector<std::string> addresses) {
    for (std::string& address : addresses) {
        Row row;
        row.Address = std::move(address);
        Rows.push_back(std::move(row));
    }
}

bool WatchTable::Record(std::size_t index, double seconds, std::optional<std::uint16_t> value,
                        const std::string& failure) {
    // The index is not checked here: it must be below the number of addresses given to the
    // constructor.
    Row& row = Rows[index];
    // A failure leaves the last value, minimum, maximum and trend as they were, and reports a
    // change only when its text differs from the one already shown.
    if (!value) {
        const bool changed = row.Failure != failure;
        row.Failure = failure;
        return changed;
    }
    const bool hadFailure = !row.Failure.empty();
    row.Failure.clear();
    row.Recent.push_back(*value);
    // Keeps at most the last kTrendLength values, dropping the oldest.
    if (row.Recent.size() > kTrendLength) row.Recent.pop_front();
    // The first value sets both bounds and the time but does not count as a change.
    if (!row.Value) {
        row.Value = value;
        row.Minimum = row.Maximum = *value;
        row.LastChange = seconds;
        return true;
    }
    // An unchanged value still reports a change when it clears a failure, so that the failure's
    // text is drawn away; the time of the last change stays as it was.
    if (*row.Value == *value) return hadFailure;
    row.Value = value;
    row.Minimum = std::min(row.Minimum, *value);
    row.Maximum = std::max(row.Maximum, *value);
    ++row.Changes;
    row.LastChange = seconds;
    return true;
}

std::string WatchTable::Trend(const std::deque<std::uint16_t>& values) {
    if (values.empty()) return {};
    const auto [lowest, highest] = std::minmax_element(values.begin(), values.end());
    const unsigned span = static_cast<unsigned>(*highest - *lowest);
    std::string trend;
    for (std::uint16_t value : values) {
        const std::size_t level =
            span == 0 ? 0 : (static_cast<std::size_t>(value - *lowest) * (kBlockCount - 1) + span / 2) / span;
        trend += kBlocks[level];
    }
    return trend;
}

std::vector<std::string> WatchTable::Lines() const {
    std::vector<std::string> lines;
    char text[160];
    std::snprintf(text, sizeof text, "%-10s %6s %6s %6s %8s %10s  %s", "address", "value", "min", "max", "changes",
                  "changed at", "trend");
    lines.emplace_back(text);
    for (const Row& row : Rows) {
        // A row never polled with success shows only its address and "-": no bounds, count or
        // trend.
        if (!row.Value) {
            std::snprintf(text, sizeof text, "%-10s %6s", row.Address.c_str(), "-");
        } else {
            std::snprintf(text, sizeof text, "%-10s %6u %6u %6u %8llu %8.1f s  ", row.Address.c_str(),
                          static_cast<unsigned>(*row.Value), static_cast<unsigned>(row.Minimum),
                          static_cast<unsigned>(row.Maximum), static_cast<unsigned long long>(row.Changes),
                          row.LastChange);
        }
        std::string line = text;
        line += row.Value ? Trend(row.Recent) : std::string();
        // A failure is appended after the trend, or after the "-" of a row with no value yet.
        if (!row.Failure.empty()) line += (row.Value ? "  " : "  ") + row.Failure;
        lines.push_back(line);
    }
    return lines;
}

} // namespace host
