// Lines that the gateway's threads print (messages, the trace, counters), each written whole and
// flushed; the time the log stamps them with; and the summary that stands for a failure repeated
// poll after poll.
#ifndef DYX_GATEWAY_GATEWAY_LOG_H
#define DYX_GATEWAY_GATEWAY_LOG_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace gateway {

// Writes `line` and a LF to `stream` and flushes it; lines from several threads never mix.
void PrintLine(std::FILE* stream, const std::string& line);

// Writes one line of the log to standard error: the time first (see LogTimeStamp), then `line`.
void LogLine(const std::string& line);

// Logs `summary` (a RepeatedFailure's) when there is one.
void LogSummary(const std::string& summary);

// The time a log line starts with: UTC in ISO 8601 with milliseconds and a space after it
// ("2026-12-13T00:23:23.123Z "). Empty when `journal` is true: the journal stamps each line itself.
std::string LogTimeStamp(std::chrono::system_clock::time_point now, bool journal);

// True when standard error goes to the journal: systemd sets JOURNAL_STREAM for such a service.
bool LoggingToJournal();

// Seconds since the program started, with microseconds, as the trace prints them.
std::string SecondsSinceStart();

// One kind of failure of one line that may repeat at every poll (a controller that does not answer,
// a port that does not open). The first failure is logged in full by the caller; the repeats are
// counted and told as one summary line, when the failure ends and at most once a minute while it
// lasts. Used by one thread; the clock is the caller's, so tests drive it.
class RepeatedFailure {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kSummaryEvery{60};

    // `what` names the failure in the summary ("line1: the controller does not answer").
    explicit RepeatedFailure(std::string what) : What(std::move(what)) {}

    // A failure at `now`. Returns true for the first of a run of failures, which the caller logs in
    // full. For a repeat returns false, and sets `summary` to a line to log when a minute has passed
    // since the run began or was last summarised (else leaves it empty).
    bool Failed(Clock::time_point now, std::string& summary);

    // The failure stopped (or the line stops) at `now`: the summary of the repeats not told yet, or
    // empty when there are none. The next failure begins a new run.
    std::string Ended(Clock::time_point now);

    // For failures that come as separate events rather than poll after poll (refused connections):
    // the run ends once none came for `quiet`, with the summary of its repeats up to the last one, as
    // Ended. Empty, and the run goes on, while failures are still coming.
    std::string EndedIfQuiet(Clock::time_point now, Clock::duration quiet);

    bool Failing() const { return Active; }

private:
    std::string SummaryAt(Clock::time_point now) const;

    std::string What;
    bool Active = false;
    std::uint64_t Repeats = 0;     // failures since the run began or was last summarised
    Clock::time_point WindowStart; // when the repeats being counted began
    Clock::time_point Latest;      // the last failure
};

} // namespace gateway

#endif
