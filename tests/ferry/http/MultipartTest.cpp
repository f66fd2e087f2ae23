// Splitting multipart/byteranges bodies: canned bodies, some captured from real servers.
#include <gtest/gtest.h>

#include "ferry/http/DownloaderInternal.h"
#include "ferry/http/Multipart.h"
#include "support/TestSupport.h"

using namespace Ferry;
using testing_support::CapturingLogger;
using testing_support::ErrorOf;
using testing_support::ReadFile;

namespace {

// "first-end:data|first-end:data" for each part, or the error text.
std::string Split(const std::string& body, const std::string& token) {
    const std::vector<uint8_t> bytes(body.begin(), body.end());
    std::vector<Part> parts;
    CapturingLogger quiet;
    // The CR LF and dashes are put in front here, so callers pass the bare token. ErrorOf turns a
    // thrown error into text and gives "<no error>" when nothing was thrown.
    std::string error = ErrorOf([&] { BreakMultipartResponse("\r\n--" + token, bytes, parts); });
    // After an error the parts already split off are not shown, so a failing row expects the error
    // text alone.
    if (error != "<no error>")
        return error;
    std::string text;
    for (const Part& part : parts) {
        if (!text.empty())
            text += "|";
        // The second number is one past the last byte, so a header of 0-3/10 with abcd gives
        // "0-4:abcd".
        text += std::to_string(part.range.first) + "-" + std::to_string(part.range.second) + ":" +
                std::string(part.data.begin(), part.data.end());
    }
    return text;
}

// Carries its own CR LF, so a row can put it straight before the next header line or before the
// blank line.
const std::string CT = "Content-Type: application/octet-stream\r\n";

// The expected text is either the list of parts or an error message, as Split returns them in the
// same string.
struct SplitCase {
    const char* name;
    std::string body;
    std::string expected;
};

// Test listings show the row's name, not its bytes.
[[maybe_unused]] static void PrintTo(const SplitCase& row, std::ostream* out) {
    *out << row.name;
}

class BreakMultipart : public ::testing::TestWithParam<SplitCase> {};

}  // namespace

TEST_P(BreakMultipart, Parts) {
    // Each row is split with the token B, so the bodies have to be written with --B as their
    // delimiter.
    EXPECT_EQ(Split(GetParam().body, "B"), GetParam().expected);
}

// The data in LaterDelimiterNeedsLineEnd is nine bytes, ab--B, CR LF and cd, which fits its claim
// of 0-8: the --B inside it has no line end before it and stays data. RangeBeyondThirtyTwoBits
// names byte 4294967296, one more than 32 bits can hold, and is refused instead of wrapping to 0.
// An empty body or one without a delimiter is no error and gives no parts.
INSTANTIATE_TEST_SUITE_P(
    Cases, BreakMultipart,
    ::testing::Values(
        SplitCase{"TwoParts",
                  "\r\n--B\r\n" + CT + "Content-Range: bytes 0-3/10\r\n\r\nabcd\r\n--B\r\n" + CT +
                      "Content-Range: bytes 7-9/10\r\n\r\nhij\r\n--B--\r\n",
                  "0-4:abcd|7-10:hij"},
        // RFC 2046 lets the body open with its first delimiter; that part must not be lost.
        SplitCase{"FirstDelimiterWithoutLineEnd",
                  "--B\r\nContent-Range: bytes 0-3/10\r\n\r\nabcd\r\n--B\r\nContent-Range: bytes 7-9/10\r\n\r\nhij"
                  "\r\n--B--\r\n",
                  "0-4:abcd|7-10:hij"},
        // Only the first delimiter may do without: later ones need their CR LF.
        SplitCase{"LaterDelimiterNeedsLineEnd", "--B\r\nContent-Range: bytes 0-8/10\r\n\r\nab--B\r\ncd\r\n--B--",
                  "0-9:ab--B\r\ncd"},
        SplitCase{"PreambleAndEpilogueIgnored",
                  "preamble\r\n--B\r\nContent-Range: bytes 2-3/10\r\n\r\ncd\r\n--B--\r\nepilogue", "2-4:cd"},
        SplitCase{"DataWithLineEndsAndDashes",
                  "\r\n--B\r\nContent-Range: bytes 0-9/10\r\n\r\n\r\n--\r\n-B\r\n\r\n--B--", "0-10:\r\n--\r\n-B\r\n"},
        SplitCase{"HeaderNamesInAnyCase", "\r\n--B\r\ncontent-range: BYTES 4-5/10\r\n\r\nef\r\n--B--", "4-6:ef"},
        SplitCase{"EmptyPart", "\r\n--B\r\nContent-Range: bytes 4-5/10\r\n\r\n\r\n--B--", "4-6:"},
        // Without a closing delimiter the last part never ends and is left out.
        SplitCase{"NoClosingDelimiter",
                  "\r\n--B\r\nContent-Range: bytes 0-1/10\r\n\r\nab\r\n--B\r\nContent-Range: bytes 5-6/10\r\n\r\nfg",
                  "0-2:ab"},
        SplitCase{"NoDelimiterAtAll", "Content-Range: bytes 0-1/10\r\n\r\nab", ""}, SplitCase{"EmptyBody", "", ""},
        SplitCase{"HeadersRunIntoNextDelimiter",
                  "\r\n--B\r\nContent-Range: bytes 0-1/10\r\n\r\n--B\r\nContent-Range: bytes 5-6/10\r\n\r\nfg\r\n--B--",
                  "Failed to find end of part headers"},
        SplitCase{"HeadersRunToEndOfBody", "\r\n--B\r\nContent-Range: bytes 0-1/10\r\n\r\n--B--",
                  "Failed to find end of part headers"},
        SplitCase{"DelimitersBackToBack", "\r\n--B\r\n--B--", "Failed to find end of part headers"},
        SplitCase{"DelimiterAtVeryEnd", "\r\n--B\r\n--B", "Failed to find end of part headers"},
        SplitCase{"NoContentRange", "\r\n--B\r\n" + CT + "\r\nab\r\n--B--", "Failed to find range in part headers"},
        SplitCase{"UnsatisfiedRange", "\r\n--B\r\nContent-Range: bytes */10\r\n\r\nab\r\n--B--",
                  "Failed to find range in part headers"},
        SplitCase{"ReversedRange", "\r\n--B\r\nContent-Range: bytes 9-3/10\r\n\r\nab\r\n--B--",
                  "Failed to find range in part headers"},
        SplitCase{"RangeBeyondThirtyTwoBits",
                  "\r\n--B\r\nContent-Range: bytes 0-4294967296/5000000000\r\n\r\nab\r\n--B--",
                  "Failed to find range in part headers"}),
    [](const ::testing::TestParamInfo<SplitCase>& row) { return std::string(row.param.name); });

// Byte i of the captured file is (i * 37 + 11) % 256 (see tests/data/multipart/README.txt).
static std::string CapturedSlice(uint32_t begin, uint32_t end) {
    std::string bytes;
    // The pattern repeats every 256 bytes, but the slices used below start at different points of
    // it: offset 0 gives 11 and offset 5000 gives 179. Parts with swapped data would therefore be
    // noticed.
    for (uint32_t i = begin; i < end; i++) bytes += char((i * 37 + 11) % 256);
    return bytes;
}

TEST(BreakMultipartCaptured, RealServerBodies) {
    // The expected parts stand in the order of the body, not sorted by offset: the second row has
    // 5000-5010 before 0-10. Code that uses the parts has to go by their ranges and not by their
    // position.
    struct Row {
        const char* file;
        const char* token;
        std::string expected;
    } rows[] = {
        {"lighttpd_merged.bin", "fkj49sn38dcn3",
         "0-60:" + CapturedSlice(0, 60) + "|5000-5010:" + CapturedSlice(5000, 5010)},
        {"nginx_reordered.bin", "00000000000000000001",
         "5000-5010:" + CapturedSlice(5000, 5010) + "|0-10:" + CapturedSlice(0, 10)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        std::string body = ReadFile(std::string(TESTS_SOURCE_DIR) + "/data/multipart/" + row.file);
        EXPECT_EQ(Split(body, row.token), row.expected);
    }
}

TEST(ContentRange, ParseValues) {
    // The long numbers in the refused rows are picked to look right after wrapping. Modulo 2^64,
    // -18446744073709551516 and 18446744073709551716 both become 100, and 18446744073709556616
    // becomes 5000. Modulo 2^32, 4294967396 becomes 100. A parser that converts first and checks
    // later would take them for 100-199/5000 or something close to it.
    struct Row {
        const char* text;
        bool ok;
        // The end is one past the last byte, so 100-199 gives 100 and 200. The highest last byte
        // accepted is therefore 4294967294, whose end 4294967295 still fits in 32 bits. Rows that
        // are refused do not use these numbers.
        uint32_t first, end, total;
    } rows[] = {
        {"100-199/5000\r\n", true, 100, 200, 5000},
        {"0-0/1", true, 0, 1, 1},
        {"0-4294967294/4294967295", true, 0, 4294967295u, 4294967295u},
        {"*/5000", false, 0, 0, 0},
        {"5-4/10", false, 0, 0, 0},
        {"-5-4/10", false, 0, 0, 0},
        {"1-2", false, 0, 0, 0},
        {"0-4294967295/4294967296", false, 0, 0, 0},
        // Blanks and the line end around the value, as header lines carry them.
        {" 100-199/5000 \t", true, 100, 200, 5000},
        // Each number plain digits of 32 bits: a sign or a conversion that wraps would name
        // other bytes than the part holds.
        {"-18446744073709551516-199/5000", false, 0, 0, 0},
        {"18446744073709551716-199/5000", false, 0, 0, 0},
        {"4294967396-4294967496/5000", false, 0, 0, 0},
        {"100-199/18446744073709556616", false, 0, 0, 0},
        {"+100-199/5000", false, 0, 0, 0},
        {"100-+199/5000", false, 0, 0, 0},
        {"100- 199/5000", false, 0, 0, 0},
        {"100-199/5000x", false, 0, 0, 0},
        {"100-199/5000/6000", false, 0, 0, 0},
        {"100/199-5000", false, 0, 0, 0},
        {"-/", false, 0, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        // 7 marks an output that was not written; no accepted row expects it.
        std::pair<uint32_t, uint32_t> range{7, 7};
        uint32_t total = 7;
        EXPECT_EQ(ParseContentRangeValue(row.text, range, total), row.ok);
        if (row.ok) {
            EXPECT_EQ(range, std::make_pair(row.first, row.end));
            EXPECT_EQ(total, row.total);
        } else {
            // A refused value must leave both outputs alone, even when only the total is bad, as
            // in 100-199/18446744073709556616. The parser may store its results only after the
            // whole text has passed.
            EXPECT_EQ(range, std::make_pair(7u, 7u));
            EXPECT_EQ(total, 7u);
        }
    }
}

// Content-Type values as servers and proxies write them.
TEST(MediaType, ParsedAsHttpAndMimeAllow) {
    struct Case {
        const char* value;
        const char* type;      // nullptr: not a media type
        const char* boundary;  // the boundary parameter, "" when absent
    };
    const Case cases[] = {
        {"multipart/byteranges; boundary=00000000000000000001", "multipart/byteranges", "00000000000000000001"},
        {"multipart/byteranges; boundary=\"squid/5.7:ABCDEF\"", "multipart/byteranges", "squid/5.7:ABCDEF"},
        {"Multipart/ByteRanges;BOUNDARY=abc", "multipart/byteranges", "abc"},
        {"multipart/byteranges ; charset=x ;  boundary = abc", "multipart/byteranges", "abc"},
        {"multipart/byteranges; boundary=\"with \\\"escaped\\\" quotes\"", "multipart/byteranges",
         "with \"escaped\" quotes"},
        {"multipart/byteranges; boundary=abc;", "multipart/byteranges", "abc"},
        {"application/octet-stream", "application/octet-stream", ""},
        {"multipart/byteranges; boundary=\"unclosed", nullptr, ""},
        {"multipart/byteranges; boundary", nullptr, ""},
        {"multipart", nullptr, ""},
        {"", nullptr, ""},
    };
    for (const Case& c : cases) {
        // A new object for each row, so that parameters of an earlier value cannot show up in a
        // later one.
        MediaType media;
        const bool parsed = ParseMediaType(c.value, media);
        EXPECT_EQ(parsed, c.type != nullptr) << c.value;
        // The check above does not stop the test, so both conditions are needed: a value parsed
        // against expectation has a null type here, and comparing a string with a null pointer is
        // undefined.
        if (!parsed || !c.type)
            continue;
        // The type is expected in lower case however it was written: Multipart/ByteRanges gives
        // multipart/byteranges.
        EXPECT_EQ(media.type, c.type) << c.value;
        // Parameter names are looked up in lower case, so BOUNDARY=abc is found, while the value
        // keeps its case, as in squid/5.7:ABCDEF. The lookup adds an empty string for a missing
        // name, which is how a row without a boundary matches "".
        EXPECT_EQ(media.parameters["boundary"], c.boundary) << c.value;
    }
}

TEST(ContentRange, UnsatisfiedRangeGivesTheFileSize) {
    // A size of 0 is a valid answer, for an empty file, so callers must go by the return value and
    // not by a total of 0.
    const std::pair<const char*, uint32_t> read[] = {{"*/12345", 12345u}, {"*/12345\r\n", 12345u}, {"*/0", 0u}};
    for (const auto& [text, size] : read) {
        // 7 is none of the expected sizes, so the check below passes only if the call has written
        // the total.
        uint32_t total = 7;
        EXPECT_TRUE(ParseUnsatisfiedRangeValue(text, total)) << text;
        EXPECT_EQ(total, size) << text;
    }
    for (const char* text :
         {"0-9/12345", "*/", "*/99999999999", "*/4294967296", "*/-1", "*/+5", "*/ 5", "*/5x", "*5"}) {
        uint32_t total = 7;
        EXPECT_FALSE(ParseUnsatisfiedRangeValue(text, total)) << text;
        // As with ordinary ranges, a refusal leaves the caller's total unchanged.
        EXPECT_EQ(total, 7u) << text;
    }
}
