// Test support for the tests that run dyx_host: its command line with the driver library built with
// the tests, the files a test has a program write, and the lines of a trace or a transcript.
#ifndef DYX_TOOLS_TESTS_HOST_TEST_SUPPORT_H
#define DYX_TOOLS_TESTS_HOST_TEST_SUPPORT_H

#include <string>
#include <vector>

namespace toolstest {

// The dyx_host built with these tests, loading the driver library built with them, then `arguments`.
std::vector<std::string> Host(const std::vector<std::string>& arguments);

// A path for the file `name` under $TMPDIR (else /tmp), apart for each test process.
std::string TemporaryPath(const std::string& name);

// The whole text of the file at `path`; empty when it cannot be read.
std::string FileText(const std::string& path);

// One line that crossed the serial line, as dyx_host's trace and the simulator's transcript write it:
// "0.123 TX \"CR\\r\"".
struct TracedLine {
    std::string Direction; // "TX" or "RX"
    std::string Bytes;     // escaped, without the quotes
};

// The lines of `text` that start with `prefix` ("trace " for dyx_host's, "" for the transcript's) and
// go in a direction, in order.
std::vector<TracedLine> TracedLines(const std::string& text, const std::string& prefix);

} // namespace toolstest

#endif
