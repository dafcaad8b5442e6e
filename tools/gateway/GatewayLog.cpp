// Printing whole lines from the gateway's threads, and escaping line bytes for the trace.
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

std::string EscapeBytes(const char* bytes, std::size_t count) {
    static const char kHexDigits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        switch (byte) {
        case '\r': text += "\\r"; break;
        case '\n': text += "\\n"; break;
        case '\t': text += "\\t"; break;
        case '"': text += "\\\""; break;
        case '\\': text += "\\\\"; break;
        default:
            if (byte < 0x20 || byte > 0x7E) {
                text += "\\x";
                text += kHexDigits[byte >> 4];
                text += kHexDigits[byte & 0x0F];
            } else {
                text += static_cast<char>(byte);
            }
        }
    }
    return text;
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
