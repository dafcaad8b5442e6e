// Lines that the gateway's threads print (messages, the trace, counters), each written whole and
// flushed, and the escaping of line bytes for the trace.
#ifndef DYX_GATEWAY_GATEWAY_LOG_H
#define DYX_GATEWAY_GATEWAY_LOG_H

#include <cstddef>
#include <cstdio>
#include <string>

namespace gateway {

// Writes `line` and a LF to `stream` and flushes it; lines from several threads never mix.
void PrintLine(std::FILE* stream, const std::string& line);

// `bytes` as printable text, escaped as the simulator's transcript and dyx_host's trace escape them
// (tools/common/ByteEscaping.h): \r \n \t \" \\ for those bytes, \xHH for any other outside 0x20-0x7E.
std::string EscapeBytes(const char* bytes, std::size_t count);

// Seconds since the program started, with microseconds, as the trace prints them.
std::string SecondsSinceStart();

} // namespace gateway

#endif
