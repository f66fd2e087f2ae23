// Multipart bodies taken apart as they arrive: the same parts whatever pieces the body comes in.
#include <gtest/gtest.h>

#include <random>

#include "ferry/http/MultipartReader.h"

using namespace Ferry;

namespace {

// "FIRST-END:bytes" per part, "]" once its delimiter came, "!reason" when the body cannot be split.
class RecordingSink : public MultipartSink {
public:
    // The claimed range is half-open: a header saying 0-3/10 is recorded as "[0-4:".
    void PartBegins(std::pair<uint32_t, uint32_t> claimed) override {
        text += "[" + std::to_string(claimed.first) + "-" + std::to_string(claimed.second) + ":";
    }
    // Appends without any separator, so one part delivered in several calls leaves the same text
    // as one delivered in a single call. The comparison across splits depends on this.
    void PartBytes(const uint8_t* data, size_t length) override {
        text.append(reinterpret_cast<const char*>(data), length);
    }
    void PartEnds() override { text += "]"; }
    std::string text;
};

// The body fed in pieces that end at the given offsets (and at its end).
std::string ReadInPieces(const std::string& body, const std::vector<size_t>& cuts) {
    // The delimiter is passed with its leading CR LF and dashes; the boundary token itself is just
    // B. Reader and sink are new on each call, so no state carries over from one split to the
    // next.
    MultipartReader reader("\r\n--B");
    RecordingSink sink;
    size_t from = 0;
    // The cuts must ascend and stay within the body, because end - from is unsigned and would wrap
    // for a cut that steps back.
    std::vector<size_t> ends = cuts;
    ends.push_back(body.size());
    for (size_t end : ends) {
        // A refused piece ends the run, and the parts recorded so far stay in front of the reason.
        // SecondPartHeadersUnended therefore gives "[0-2:ab]!Failed to find end of part headers".
        if (!reader.Feed(reinterpret_cast<const uint8_t*>(body.data()) + from, end - from, sink))
            return sink.text + "!" + reader.Problem();
        from = end;
    }
    // A body that stops in the middle of a part is no error here; it shows only as a missing "]".
    return sink.text;
}

struct BodyCase {
    const char* name;
    std::string body;
    std::string expected;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to print the parameter.
[[maybe_unused]] static void PrintTo(const BodyCase& row, std::ostream* out) {
    *out << row.name;
}

// The start of a header line, not a carriage return. It is a std::string so that joining it to the
// literals in the rows compiles.
const std::string CR = "Content-Range: bytes ";

class MultipartInPieces : public ::testing::TestWithParam<BodyCase> {};

}  // namespace

TEST_P(MultipartInPieces, EverySplitGivesTheSameParts) {
    const BodyCase& row = GetParam();
    const std::string& body = row.body;
    // The uncut body comes first: if this fails too, the fault lies in the parsing and not in the
    // handling of pieces.
    EXPECT_EQ(ReadInPieces(body, {}), row.expected) << "whole";
    // Cuts run from 1 to size - 1, so neither piece is empty. An empty body makes no rounds, here
    // or in the loops below.
    for (size_t cut = 1; cut < body.size(); cut++)
        EXPECT_EQ(ReadInPieces(body, {cut}), row.expected) << "split at " << cut;
    std::vector<size_t> everyByte;
    for (size_t cut = 1; cut < body.size(); cut++) everyByte.push_back(cut);
    EXPECT_EQ(ReadInPieces(body, everyByte), row.expected) << "byte by byte";
    // The fixed seed gives the same cuts on every run, so a failing round can be repeated.
    std::mt19937 random(7);
    for (int round = 0; round < 50; round++) {
        std::vector<size_t> cuts;
        // Later pieces are 1 to 9 bytes long. The first cut may be 0, which feeds an empty piece
        // that the reader has to accept without change.
        for (size_t at = random() % 9; at < body.size(); at += 1 + random() % 9) cuts.push_back(at);
        EXPECT_EQ(ReadInPieces(body, cuts), row.expected) << "random pieces, round " << round;
    }
}

// An empty part needs three line ends before the next delimiter: one ends the header line, one is
// the blank line and one belongs to the delimiter. HeadersRunIntoNextDelimiter has only two, so
// the delimiter takes the second and the headers count as unended. The claimed range is not held
// against the bytes that follow: EmptyPart claims 4-5, brings nothing and is still recorded as
// "[4-6:]". The row names become test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Bodies, MultipartInPieces,
    ::testing::Values(
        BodyCase{"OnePart", "\r\n--B\r\n" + CR + "0-3/10\r\n\r\nabcd\r\n--B--\r\n", "[0-4:abcd]"},
        BodyCase{"ManyParts",
                 "\r\n--B\r\nContent-Type: x\r\n" + CR + "0-1/10\r\n\r\nab\r\n--B\r\n" + CR +
                     "4-4/10\r\n\r\ne\r\n--B\r\n" + CR + "7-9/10\r\n\r\nhij\r\n--B--",
                 "[0-2:ab][4-5:e][7-10:hij]"},
        BodyCase{"FirstDelimiterWithoutLineEnd", "--B\r\n" + CR + "0-1/9\r\n\r\nab\r\n--B--", "[0-2:ab]"},
        BodyCase{"StartLikeTheFirstDelimiterButNot", "--C\r\n--B\r\n" + CR + "0-1/9\r\n\r\nab\r\n--B--", "[0-2:ab]"},
        BodyCase{"PreambleAndEpilogue",
                 "pre\r\n-\r\n--B\r\n" + CR + "2-3/9\r\n\r\ncd\r\n--B--\r\n\r\n--B\r\n" + CR + "0-0/9\r\n\r\nz",
                 "[2-4:cd]"},
        // Bytes that begin like a delimiter, and a delimiter without its CR LF, are data.
        BodyCase{"DataLikeDelimiters", "\r\n--B\r\n" + CR + "0-9/10\r\n\r\n\r\n-\r\n--\r\r\n--A--B\n\r\n--B--",
                 "[0-10:\r\n-\r\n--\r\r\n--A--B\n]"},
        BodyCase{"EmptyPart", "\r\n--B\r\n" + CR + "4-5/10\r\n\r\n\r\n--B--", "[4-6:]"},
        BodyCase{"HeaderNamesInAnyCase", "\r\n--B\r\ncontent-range: BYTES 4-5/10\r\n\r\nef\r\n--B--", "[4-6:ef]"},
        // Its bytes are passed on as they come, but the part never ends.
        BodyCase{"LastPartNeverClosed", "\r\n--B\r\n" + CR + "0-1/10\r\n\r\nab\r\n--B\r\n" + CR + "5-9/10\r\n\r\nfghij",
                 "[0-2:ab][5-10:fghij"},
        BodyCase{"NoDelimiterAtAll", CR + "0-1/10\r\n\r\nab", ""}, BodyCase{"EmptyBody", "", ""},
        BodyCase{"HeadersRunIntoNextDelimiter",
                 "\r\n--B\r\n" + CR + "0-1/10\r\n\r\n--B\r\n" + CR + "5-6/10\r\n\r\nfg\r\n--B--",
                 "!Failed to find end of part headers"},
        BodyCase{"DelimitersBackToBack", "\r\n--B\r\n--B--", "!Failed to find end of part headers"},
        BodyCase{"DelimiterRightAfterTheFirst", "\r\n--B\r\n--B", "!Failed to find end of part headers"},
        BodyCase{"SecondPartHeadersUnended",
                 "\r\n--B\r\n" + CR + "0-1/10\r\n\r\nab\r\n--B\r\n" + CR + "5-6/10\r\n--B--",
                 "[0-2:ab]!Failed to find end of part headers"},
        BodyCase{"NoContentRange", "\r\n--B\r\nContent-Type: x\r\n\r\nab\r\n--B--",
                 "!Failed to find range in part headers"},
        BodyCase{"UnsatisfiedRange", "\r\n--B\r\n" + CR + "*/10\r\n\r\nab\r\n--B--",
                 "!Failed to find range in part headers"},
        BodyCase{"ReversedRange", "\r\n--B\r\n" + CR + "9-3/10\r\n\r\nab\r\n--B--",
                 "!Failed to find range in part headers"}),
    [](const ::testing::TestParamInfo<BodyCase>& row) { return std::string(row.param.name); });

// Headers that never end are refused once they are longer than any part's could be, instead of
// being held without limit.
TEST(MultipartReader, EndlessPartHeadersAreRefused) {
    MultipartReader reader("\r\n--B");
    RecordingSink sink;
    const std::string start = "\r\n--B\r\n";
    // The delimiter goes in first so that the filler counts as part headers; before a delimiter it
    // would be skipped as preamble.
    ASSERT_TRUE(reader.Feed(reinterpret_cast<const uint8_t*>(start.data()), start.size(), sink));
    // Each line is 112 bytes, so the loop offers at most 112,000 bytes and the reader has to
    // refuse somewhere below that.
    const std::string line = "X-Filler: " + std::string(100, 'x') + "\r\n";
    bool refused = false;
    for (int k = 0; k < 1000 && !refused; k++)
        refused = !reader.Feed(reinterpret_cast<const uint8_t*>(line.data()), line.size(), sink);
    EXPECT_TRUE(refused);
    EXPECT_EQ(reader.Problem(), "Failed to find end of part headers");
    // A part must not be announced to the sink before its headers are complete.
    EXPECT_EQ(sink.text, "");
}
