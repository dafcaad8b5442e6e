// The one parser of numbers on the tools' command lines: every numeric option of the simulator, the
// host, the gateway and the benchmarks is read by it, each with the range it takes.
#ifndef DYX_TOOLS_NUMBER_PARSING_H
#define DYX_TOOLS_NUMBER_PARSING_H

#include <cstdint>
#include <optional>
#include <string_view>

namespace toolscommon {

// Reads all of `text` as a whole number, decimal or hexadecimal after "0x" or "0X", and checks that
// it lies from `smallest` to `largest`. True with the number in `value`; false, with `value`
// unchanged, for an empty text, any character that is not a digit (no sign, no space), a number
// that does not fit in 64 bits, or one out of the range.
bool ParseNumber(std::string_view text, std::uint64_t smallest, std::uint64_t largest, std::uint64_t& value);

// The same into a narrower field; `largest` must fit in `Number`.
template <typename Number>
bool ParseNumber(std::string_view text, std::uint64_t smallest, std::uint64_t largest, Number& value) {
    std::uint64_t number = 0;
    if (!ParseNumber(text, smallest, largest, number)) return false;
    value = static_cast<Number>(number);
    return true;
}

// The same into an optional field, which is set only when the text is accepted.
template <typename Number>
bool ParseNumber(std::string_view text, std::uint64_t smallest, std::uint64_t largest, std::optional<Number>& value) {
    Number number{};
    if (!ParseNumber(text, smallest, largest, number)) return false;
    value = number;
    return true;
}

} // namespace toolscommon

#endif
