/*
 * Pins down which texts ParseDecimal accepts, the largest value it lets through and the text that
 * goes with each fault. Read passes a text to the overload that takes its limit from the
 * destination type and turns either outcome into a string, so one table row can state the results
 * for five integer types. The last test gives the limit explicitly, and the fault text then names
 * that number.
 */
#include "ferry/base/ParseNumber.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using Ferry::NumberFault;
using Ferry::NumberFaultText;
using Ferry::ParseDecimal;

namespace {

// The outcome of reading `text` into T: the value, or the fault's text.
template <class T>
std::string Read(const std::string& text) {
    // Not 0, so that a refusal which cleared the destination first would show.
    T value = 7;
    const NumberFault fault = ParseDecimal(text, value);
    if (fault != NumberFault::None) {
        EXPECT_EQ(value, T(7)) << "a refused text must leave the destination alone: " << text;
        return NumberFaultText<T>(fault);
    }
    // A uint8_t is promoted to int here, so 255 reads as "255" and not as a character.
    return std::to_string(value);
}

TEST(ParseDecimal, ReadsPlainDigitsUpToTheDestinationsLargestValue) {
    struct Case {
        std::string text;
        // The expected outcome per destination type. Unsigned types name their width in bits when
        // a value is too large, while int32_t names its largest value.
        std::string u8, u16, u32, u64, i32;
    };
    const std::string notNumber = "is not a plain decimal number";
    // Rows sit on a limit and one past it: 255 fits 8 bits, 256 needs 16. 36893488147419103237 is
    // 2 to the 65th plus 5, so a conversion that wrapped at 64 bits would yield 5 and pass as a
    // small number.
    const Case cases[] = {
        {"0", "0", "0", "0", "0", "0"},
        {"255", "255", "255", "255", "255", "255"},
        {"256", "does not fit 8 bits", "256", "256", "256", "256"},
        {"65535", "does not fit 8 bits", "65535", "65535", "65535", "65535"},
        {"65536", "does not fit 8 bits", "does not fit 16 bits", "65536", "65536", "65536"},
        {"2147483648", "does not fit 8 bits", "does not fit 16 bits", "2147483648", "2147483648",
         "is more than 2147483647"},
        {"4294967295", "does not fit 8 bits", "does not fit 16 bits", "4294967295", "4294967295",
         "is more than 2147483647"},
        {"4294967296", "does not fit 8 bits", "does not fit 16 bits", "does not fit 32 bits", "4294967296",
         "is more than 2147483647"},
        {"18446744073709551615", "does not fit 8 bits", "does not fit 16 bits", "does not fit 32 bits",
         "18446744073709551615", "is more than 2147483647"},
        // Past 64 bits, where a wrapping conversion would start again from small values.
        {"18446744073709551616", "does not fit 8 bits", "does not fit 16 bits", "does not fit 32 bits",
         "does not fit 64 bits", "is more than 2147483647"},
        {"36893488147419103237", "does not fit 8 bits", "does not fit 16 bits", "does not fit 32 bits",
         "does not fit 64 bits", "is more than 2147483647"},
        // Leading zeros read as they always have, however many.
        {"007", "7", "7", "7", "7", "7"},
        {"000000000000000000000000042", "42", "42", "42", "42", "42"},
        {"", "is empty", "is empty", "is empty", "is empty", "is empty"},
        {"-1", notNumber, notNumber, notNumber, notNumber, notNumber},
        {"+7", notNumber, notNumber, notNumber, notNumber, notNumber},
        {" 5", notNumber, notNumber, notNumber, notNumber, notNumber},
        {"5 ", notNumber, notNumber, notNumber, notNumber, notNumber},
        {"5x", notNumber, notNumber, notNumber, notNumber, notNumber},
        {"0x10", notNumber, notNumber, notNumber, notNumber, notNumber},
        {"1.0", notNumber, notNumber, notNumber, notNumber, notNumber},
        {"1e3", notNumber, notNumber, notNumber, notNumber, notNumber},
        // The characters on either side of the digits, and a byte above ASCII.
        {"/", notNumber, notNumber, notNumber, notNumber, notNumber},
        {":", notNumber, notNumber, notNumber, notNumber, notNumber},
        {"1\xd1", notNumber, notNumber, notNumber, notNumber, notNumber},
        // A character that is no digit is named as such even after digits that overflow.
        {"99999999999999999999999x", notNumber, notNumber, notNumber, notNumber, notNumber},
    };
    for (const Case& c : cases) {
        // The quotes make an empty text and spaces at either end visible in a failure message.
        SCOPED_TRACE("\"" + c.text + "\"");
        EXPECT_EQ(Read<uint8_t>(c.text), c.u8);
        EXPECT_EQ(Read<uint16_t>(c.text), c.u16);
        EXPECT_EQ(Read<uint32_t>(c.text), c.u32);
        EXPECT_EQ(Read<uint64_t>(c.text), c.u64);
        EXPECT_EQ(Read<int32_t>(c.text), c.i32);
    }
}

TEST(ParseDecimal, TakesAnyUpperBound) {
    uint64_t value = 0;
    // The bound itself is accepted and the next number refused, even though 4097 would fit the
    // uint64_t easily. The refusal leaves the 4096 of the earlier call in place.
    EXPECT_EQ(ParseDecimal("4096", 4096, value), NumberFault::None);
    EXPECT_EQ(value, 4096u);
    EXPECT_EQ(ParseDecimal("4097", 4096, value), NumberFault::TooLarge);
    EXPECT_EQ(value, 4096u);
    EXPECT_EQ(NumberFaultText(NumberFault::TooLarge, 4096), "is more than 4096");
    // A bound of 0 is a real bound and does not mean "no limit": 0 passes and 1 is too large.
    EXPECT_EQ(ParseDecimal("0", 0, value), NumberFault::None);
    EXPECT_EQ(ParseDecimal("1", 0, value), NumberFault::TooLarge);
    EXPECT_EQ(NumberFaultText(NumberFault::TooLarge, 0), "is more than 0");
}

}  // namespace
