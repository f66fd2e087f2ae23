#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

namespace Ferry {

// Why a text is not a number of the wanted range.
enum class NumberFault {
    None,
    Empty,
    NotDigits,  // a sign, a blank, a fraction or anything else but the digits 0-9
    TooLarge,   // more than the destination holds, however many digits
};

// Reads `text` as plain decimal digits (leading zeros allowed) into a value of at most `maxValue`;
// `value` is left alone unless the result is None. Inline: manifests hold millions of numbers.
inline NumberFault ParseDecimal(std::string_view text, uint64_t maxValue, uint64_t& value) {
    if (text.empty())
        return NumberFault::Empty;
    uint64_t result = 0;
    bool overflow = false;
    for (char c : text) {
        const unsigned digit = unsigned(static_cast<unsigned char>(c)) - unsigned('0');
        if (digit > 9)
            return NumberFault::NotDigits;
        overflow |= __builtin_mul_overflow(result, uint64_t(10), &result);
        overflow |= __builtin_add_overflow(result, uint64_t(digit), &result);
    }
    if (overflow || result > maxValue)
        return NumberFault::TooLarge;
    value = result;
    return NumberFault::None;
}

// The same into an integer type, up to its largest value (negative values are never read).
template <class T>
NumberFault ParseDecimal(std::string_view text, T& value) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>, "an integer destination");
    uint64_t wide = 0;
    const NumberFault fault = ParseDecimal(text, uint64_t(std::numeric_limits<T>::max()), wide);
    if (fault == NumberFault::None)
        value = T(wide);
    return fault;
}

// What is wrong, to follow the text it was found in: "is empty", "is not a plain decimal
// number", "does not fit 32 bits" (for the largest value of 8, 16, 32 or 64 bits) or "is more
// than 4096".
std::string NumberFaultText(NumberFault fault, uint64_t maxValue);

template <class T>
std::string NumberFaultText(NumberFault fault) {
    return NumberFaultText(fault, uint64_t(std::numeric_limits<T>::max()));
}

}  // namespace Ferry
