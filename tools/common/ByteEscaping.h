// The one escaping of line bytes that the simulator's transcript and dyx_host's trace share, so the
// two can be compared line by line.
#ifndef DYX_TOOLS_BYTE_ESCAPING_H
#define DYX_TOOLS_BYTE_ESCAPING_H

#include <string>
#include <string_view>

namespace toolscommon {

// Printable ASCII stays as it is, except '"' and '\\'; CR, LF and TAB become \r, \n and \t; every
// other byte becomes \xHH. So "RD DM0001\r" reads back exactly as it was on the line.
std::string EscapeBytes(std::string_view bytes);

} // namespace toolscommon

#endif
