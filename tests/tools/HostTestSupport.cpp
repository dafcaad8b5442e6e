// The command line of dyx_host, the temporary files of the tests that run it, reading traces.
#include "HostTestSupport.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace toolstest {

// The host and library paths from the build come first, so a caller's arguments always follow
// --library: Host({"read"}) gives the host path, --library, the library path, then read.
std::vector<std::string> Host(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{DYX_HOST_PATH, "--library", DYX_LIBRARY_PATH};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

// The process id keeps test processes that run at the same time apart, while within one process
// the same name always gives the same path.
std::string TemporaryPath(const std::string& name) {
    const char* directory = std::getenv("TMPDIR");
    return std::string(directory != nullptr ? directory : "/tmp") + "/dyx-host-test-" + std::to_string(getpid()) + "-" +
           name;
}

std::string FileText(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<TracedLine> TracedLines(const std::string& text, const std::string& prefix) {
    std::vector<TracedLine> lines;
    std::istringstream input(text);
    std::string line;
    while (std::getline(input, line)) {
        // rfind at position 0 is a starts-with test, so an empty prefix, as the transcript uses,
        // takes every line.
        if (line.rfind(prefix, 0) != 0) continue;
        std::istringstream fields(line.substr(prefix.size()));
        std::string seconds;
        std::string direction;
        fields >> seconds >> direction;
        // A note line such as "trace 1.000000 -- call: read" reads "--" as its direction and is
        // skipped here.
        if (direction != "TX" && direction != "RX") continue;
        const std::size_t open = line.find('"');
        const std::size_t close = line.rfind('"');
        lines.push_back({direction, line.substr(open + 1, close - open - 1)});
    }
    return lines;
}

} // namespace toolstest
