// Escaping of line bytes for transcripts and traces.
#include "ByteEscaping.h"

namespace toolscommon {

// CR, LF and tab become letter escapes, and quote and backslash are escaped, so the text can sit
// inside double quotes. Printable ASCII is kept as it is, and every other byte becomes \x with two
// uppercase hex digits: 0xFF gives "\xFF".
std::string EscapeBytes(std::string_view bytes) {
    static const char kHexDigits[] = "0123456789ABCDEF";
    std::string text;
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\r') {
            text += "\\r";
        } else if (c == '\n') {
            text += "\\n";
        } else if (c == '\t') {
            text += "\\t";
        } else if (c == '"' || c == '\\') {
            text += '\\';
            text += c;
        } else if (byte >= 0x20 && byte < 0x7F) {
            text += c;
        } else {
            text += "\\x";
            text += kHexDigits[byte >> 4];
            text += kHexDigits[byte & 0x0F];
        }
    }
    return text;
}

} // namespace toolscommon
