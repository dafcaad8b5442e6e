// Printing whole lines from the gateway's threads (messages, the trace, counters), the log's time
// stamps, and summarising a failure that repeats at every poll.
#include "GatewayLog.h"

#include <cstdlib>
#include <ctime>
#include <mutex>

namespace gateway {
namespace {

// Serialises PrintLine across threads, so a line and its LF are written together.
std::mutex gPrintMutex;
// Set during static initialisation, this is the zero point of SecondsSinceStart.
const auto gStart = std::chrono::steady_clock::now();

} // namespace

void PrintLine(std::FILE* stream, const std::string& line) {
    const std::lock_guard<std::mutex> lock(gPrintMutex);
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    // Flushed at once, so each line reaches the stream as soon as it is printed, also when the
    // stream is a pipe.
    std::fflush(stream);
}

bool LoggingToJournal() {
    // Read once: the environment does not change under a running service.
    static const bool journal = [] {
        const char* stream = std::getenv("JOURNAL_STREAM");
        return stream != nullptr && *stream != '\0';
    }();
    return journal;
}

std::string LogTimeStamp(std::chrono::system_clock::time_point now, bool journal) {
    if (journal) return {};
    const auto sinceEpoch = now.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
    // The milliseconds are what is left after the whole seconds: 1.2345 s since the epoch gives 1
    // s and 234 ms.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds).count();
    const std::time_t whole = static_cast<std::time_t>(seconds.count());
    std::tm utc{};
    // gmtime_r writes into the caller's `utc`, not into a shared buffer, so threads logging at
    // once do not overwrite each other.
    gmtime_r(&whole, &utc);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &utc);
    char text[48];
    std::snprintf(text, sizeof text, "%s.%03dZ ", date, static_cast<int>(ms));
    return text;
}

void LogLine(const std::string& line) {
    PrintLine(stderr, LogTimeStamp(std::chrono::system_clock::now(), LoggingToJournal()) + line);
}

std::string SecondsSinceStart() {
    const auto elapsed = std::chrono::steady_clock::now() - gStart;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    char text[32];
    // The microseconds are split into whole seconds and a six-digit remainder: 2500123 µs prints
    // as 2.500123.
    std::snprintf(text, sizeof text, "%lld.%06lld", static_cast<long long>(us / 1000000),
                  static_cast<long long>(us % 1000000));
    return text;
}

void LogSummary(const std::string& summary) {
    if (!summary.empty()) LogLine(summary);
}

bool RepeatedFailure::Failed(Clock::time_point now, std::string& summary) {
    summary.clear();
    Latest = now;
    // The first failure of a run opens the window and counts no repeat; this is the failure the
    // caller logs in full.
    if (!Active) {
        Active = true;
        Repeats = 0;
        WindowStart = now;
        return true;
    }
    ++Repeats;
    // At most one summary per window. With failures every 10 s from t=0, the sixth repeat comes at
    // t=60 and gives "6 more times in the last 60 s", and a new window starts there.
    if (now - WindowStart >= kSummaryEvery) {
        summary = SummaryAt(now);
        Repeats = 0;
        WindowStart = now;
    }
    return false;
}

std::string RepeatedFailure::Ended(Clock::time_point now) {
    // Only repeats not yet summarised are told, so a run of a single failure ends with no summary.
    const std::string summary = Active && Repeats > 0 ? SummaryAt(now) : std::string();
    Active = false;
    Repeats = 0;
    return summary;
}

std::string RepeatedFailure::EndedIfQuiet(Clock::time_point now, Clock::duration quiet) {
    if (!Active || now - Latest < quiet) return std::string();
    // The summary is taken at the last failure, not at `now`, so the quiet time is not counted in
    // it.
    return Ended(Latest);
}

std::string RepeatedFailure::SummaryAt(Clock::time_point now) const {
    // Whole seconds, rounded up: a run of repeats shorter than a second is "in the last 1 s".
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - WindowStart).count();
    // Rounded up: 1001 ms gives 2 s, while 0 ms gives 0 s.
    const long long seconds = (ms + 999) / 1000;
    return What + ": " + std::to_string(Repeats) + " more time" + (Repeats == 1 ? "" : "s") + " in the last " +
           std::to_string(seconds) + " s";
}

} // namespace gateway
