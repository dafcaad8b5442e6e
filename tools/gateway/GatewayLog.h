// Lines that the gateway's threads print (messages, the trace, counters), each written whole and
// flushed, and the time the trace stamps them with.
#ifndef DYX_GATEWAY_GATEWAY_LOG_H
#define DYX_GATEWAY_GATEWAY_LOG_H

#include <cstdio>
#include <string>

namespace gateway {

// Writes `line` and a LF to `stream` and flushes it; lines from several threads never mix.
void PrintLine(std::FILE* stream, const std::string& line);

// Seconds since the program started, with microseconds, as the trace prints them.
std::string SecondsSinceStart();

} // namespace gateway

#endif
