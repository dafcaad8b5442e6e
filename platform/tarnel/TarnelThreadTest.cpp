// Regression test of the stand-in host library under concurrent reports: several threads report failed
// opens at once, as channels driven from different threads do, while another thread reads the count.
// Built with ThreadSanitizer, which fails the run on any unguarded access; the checks below also catch
// lost or torn reports without it. Exit status 0 when every check holds.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Tarnel.h"

namespace {

// With these constants the run makes 4 × 200 = 800 reports, and the kept-report loop checks the
// last 16 indexes, 784 to 799.
constexpr int kThreads = 4;
constexpr int kReportsPerThread = 200;
constexpr int kKeptReports = 16;
// The same format is passed to TarnelErr, compared with strcmp against each kept report's format,
// and built into the prefix each log line must start with.
constexpr char kFormat[] = "DYX%s : Fail to open %s";

std::string PortName(int thread) {
    return "ttyTHREAD" + std::to_string(thread);
}

// This is the text one report of this thread must produce: the format's two %s filled with the
// fixed series name and PortName(thread). Thread 2, for example, ends in "Fail to open
// ttyTHREAD2".
std::string ExpectedText(int thread) {
    return "DYXKEYENCE KV Series : Fail to open " + PortName(thread);
}

// Reports from the four threads interleave, so a kept index may hold any thread's text. A torn or
// mixed text matches none of the four.
bool IsExpectedText(const std::string& text) {
    for (int thread = 0; thread < kThreads; ++thread) {
        if (text == ExpectedText(thread)) return true;
    }
    return false;
}

// Check runs only on the main thread, after every other thread has been joined.
int failures = 0;

void Check(bool holds, const std::string& what) {
    if (!holds) {
        std::printf("FAIL %s\n", what.c_str());
        ++failures;
    }
}

} // namespace

// The single argument is the log path. Exit status is 64 on wrong usage and 1 when any check
// failed.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s LOG-FILE\n", argv[0]);
        return 64;
    }
    const char* logPath = argv[1];
    // The old log is removed, so the line count below sees only this run's lines.
    std::remove(logPath);
    setenv("TARNEL_LOG", logPath, 1);
    TarnelReset();

    // Only the reader writes highestCountSeen. Main reads it only after reader.join(), and the
    // join orders those accesses.
    std::atomic<bool> reporting{true};
    int highestCountSeen = 0;
    std::thread reader([&] {
        while (reporting.load()) {
            const int count = TarnelMessageCount();
            if (count > highestCountSeen) highestCountSeen = count;
        }
    });
    std::vector<std::thread> reporters;
    for (int thread = 0; thread < kThreads; ++thread) {
        // The port string lives for the whole loop, because c_str() points into it on every call.
        reporters.emplace_back([thread] {
            const std::string port = PortName(thread);
            for (int i = 0; i < kReportsPerThread; ++i) TarnelErr(32, kFormat, "KEYENCE KV Series", port.c_str());
        });
    }
    // Reporters are joined before reporting is cleared, so the reader keeps polling until every
    // report has been made.
    for (std::thread& reporter : reporters) reporter.join();
    reporting = false;
    reader.join();

    constexpr int kAllReports = kThreads * kReportsPerThread;
    Check(TarnelMessageCount() == kAllReports,
          "count " + std::to_string(TarnelMessageCount()) + ", expected " + std::to_string(kAllReports));
    // A reading above the total could only come from a corrupted count.
    Check(highestCountSeen <= kAllReports, "the reader saw a count above the reports made");
    for (int index = kAllReports - kKeptReports; index < kAllReports; ++index) {
        const char* text = TarnelMessageText(index);
        Check(text != nullptr && IsExpectedText(text),
              "kept report " + std::to_string(index) + " is torn: " + (text != nullptr ? text : "(none)"));
        Check(TarnelMessageLevel(index) == 32, "kept report " + std::to_string(index) + " has the wrong level");
        const char* format = TarnelMessageFormat(index);
        Check(format != nullptr && std::strcmp(format, kFormat) == 0,
              "kept report " + std::to_string(index) + " has the wrong format");
    }

    int lines = 0;
    // If the log cannot be opened, lines stays 0 and the line-count check below fails.
    if (std::FILE* log = std::fopen(logPath, "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, log) != nullptr) {
            ++lines;
            std::string text(line);
            // A whole line is "32|", the format, "|", the expected text, then a newline. A line
            // that fgets cuts at 511 characters lacks its newline and fails.
            const std::string prefix = "32|" + std::string(kFormat) + "|";
            const bool whole = text.size() > prefix.size() && text.back() == '\n' &&
                               text.compare(0, prefix.size(), prefix) == 0 &&
                               IsExpectedText(text.substr(prefix.size(), text.size() - prefix.size() - 1));
            Check(whole, "log line " + std::to_string(lines) + " is torn: " + text);
        }
        std::fclose(log);
    }
    Check(lines == kAllReports,
          "the log holds " + std::to_string(lines) + " lines, expected " + std::to_string(kAllReports));

    if (failures == 0) {
        std::printf("ok: %d reports from %d threads, all kept and logged whole\n", kAllReports, kThreads);
    }
    return failures == 0 ? 0 : 1;
}
