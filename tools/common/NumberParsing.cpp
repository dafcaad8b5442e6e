// The tools' one number parser (see NumberParsing.h).
#include "NumberParsing.h"

#include <limits>

namespace toolscommon {
namespace {

// "0x" and "0X" are both accepted as the hex prefix, and are compared on the first two characters
// only.
constexpr std::string_view kHexPrefix = "0x";
constexpr std::string_view kHexPrefixUpper = "0X";

// The value of one digit in `base`, or `base` itself for a character that is not one.
std::uint64_t DigitValue(char c, std::uint64_t base) {
    // Starts as `base`, the answer for a non-digit; a letter beyond the base, such as 'f' in
    // decimal (15), also becomes `base` at the final comparison.
    std::uint64_t digit = base;
    if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<std::uint64_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<std::uint64_t>(c - 'A' + 10);
    }
    return digit < base ? digit : base;
}

} // namespace

bool ParseNumber(std::string_view text, std::uint64_t smallest, std::uint64_t largest, std::uint64_t& value) {
    std::uint64_t base = 10;
    // The prefix counts only with something after it: "0x" alone stays decimal and is refused at
    // the 'x'.
    if (text.size() > kHexPrefix.size() &&
        (text.substr(0, kHexPrefix.size()) == kHexPrefix || text.substr(0, kHexPrefix.size()) == kHexPrefixUpper)) {
        base = 16;
        text.remove_prefix(kHexPrefix.size());
    }
    if (text.empty()) return false;
    constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t number = 0;
    for (char c : text) {
        const std::uint64_t digit = DigitValue(c, base);
        // This check comes before the multiply: number * base + digit fits in 64 bits exactly when
        // number <= (max - digit) / base, so no step can wrap around.
        if (digit == base || number > (kMost - digit) / base) return false;
        number = number * base + digit;
    }
    // The range is checked on the whole number, so any refusal leaves `value` as it was.
    if (number < smallest || number > largest) return false;
    value = number;
    return true;
}

} // namespace toolscommon
