// Escaping of line bytes as the simulator's transcript, dyx_host's trace and the gateway's trace show
// them (tools/common/ByteEscaping.h).
#include <gtest/gtest.h>

#include <string>

#include "ByteEscaping.h"

namespace toolscommon {
namespace {

struct EscapeCase {
    std::string Bytes;
    const char* Text;
};

const EscapeCase kEscapeCases[] = {
    {"RD DM0001\r", "RD DM0001\\r"},
    {"RD DM0100\r", "RD DM0100\\r"},
    {"00042\r\n", "00042\\r\\n"},
    {"01234\r\n", "01234\\r\\n"},
    {"a\tb", "a\\tb"},
    {"say \"hi\"", "say \\\"hi\\\""},
    {"back\\slash", "back\\\\slash"},
    {"a\tb\"c\\d", "a\\tb\\\"c\\\\d"},
    {std::string("\x00\x01\x7F\x80\xFF", 5), "\\x00\\x01\\x7F\\x80\\xFF"},
    {std::string("\xFF\x00#", 3), "\\xFF\\x00#"},
    {"\x7F~ ", "\\x7F~ "},
    {"~ !", "~ !"},
    {"", ""},
};

TEST(ByteEscapingTest, EscapedBytesReadBackExactly) {
    for (const EscapeCase& c : kEscapeCases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(EscapeBytes(c.Bytes), c.Text);
    }
}

} // namespace
} // namespace toolscommon
