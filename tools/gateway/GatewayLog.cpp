// Printing whole lines from the gateway's threads (messages, the trace, counters), and the trace's clock.
#include "GatewayLog.h"

#include <chrono>
#include <mutex>

namespace gateway {
namespace {

std::mutex gPrintMutex;
const auto gStart = std::chrono::steady_clock::now();

} // namespace

void PrintLine(std::FILE* stream, const std::string& line) {
    const std::lock_guard<std::mutex> lock(gPrintMutex);
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

std::string SecondsSinceStart() {
    const auto elapsed = std::chrono::steady_clock::now() - gStart;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%06lld", static_cast<long long>(us / 1000000),
                  static_cast<long long>(us % 1000000));
    return text;
}

} // namespace gateway
