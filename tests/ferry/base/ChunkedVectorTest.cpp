/*
 * Runs a chunked container with four strings per chunk, so a few elements already cross chunk
 * borders. Numbers fills a vector with "0", "1", "2" and so on, and ExpectNumbers checks the size
 * and each element against that sequence, so a lost or reordered element shows as a wrong number.
 */
#include <gtest/gtest.h>

#include <string>

#include "ferry/base/ChunkedVector.h"

using Ferry::ChunkedVector;

namespace {

using Small = ChunkedVector<std::string, 4>;

Small Numbers(int count) {
    Small values;
    for (int i = 0; i < count; i++) values.push_back(std::to_string(i));
    return values;
}

void ExpectNumbers(const Small& values, int count) {
    // The assertion leaves this helper on a size mismatch, before the loop could index past the
    // end.
    ASSERT_EQ(values.size(), size_t(count));
    for (int i = 0; i < count; i++) EXPECT_EQ(values[size_t(i)], std::to_string(i)) << i;
}

}  // namespace

TEST(ChunkedVector, KeepsOrderAcrossChunks) {
    for (int count : {0, 1, 3, 4, 5, 8, 9, 33}) ExpectNumbers(Numbers(count), count);
}

TEST(ChunkedVector, AppendingNeverMovesWhatIsStored) {
    Small values = Numbers(5);
    const std::string* first = &values[0];
    const std::string* fifth = &values[4];
    for (int i = 5; i < 40; i++) values.push_back(std::to_string(i));
    EXPECT_EQ(first, &values[0]);
    EXPECT_EQ(fifth, &values[4]);
    ExpectNumbers(values, 40);
}

// A copy's last chunk holds only what it had; appending to it must not lose or reorder elements.
TEST(ChunkedVector, CopiesAndMovesGrowOnLikeTheOriginal) {
    // The last chunk starts three quarters full, exactly full or, with 6, half full as a second
    // chunk.
    for (int count : {3, 4, 6}) {
        Small original = Numbers(count);
        Small copy = original;
        for (int i = count; i < count + 7; i++) copy.push_back(std::to_string(i));
        ExpectNumbers(copy, count + 7);
        ExpectNumbers(original, count);

        Small moved = std::move(original);
        for (int i = count; i < count + 7; i++) moved.push_back(std::to_string(i));
        ExpectNumbers(moved, count + 7);
    }
}

TEST(ChunkedVector, IndexOfFindsElementsInEveryChunkAndNothingElse) {
    Small values = Numbers(10);
    for (size_t i = 0; i < values.size(); i++) EXPECT_EQ(values.IndexOf(&values[i]), ptrdiff_t(i));
    // Equal text at another address must not be found: IndexOf goes by address.
    std::string outside = values[0];
    EXPECT_EQ(values.IndexOf(&outside), -1);
    EXPECT_EQ(values.IndexOf(nullptr), -1);
    values.clear();
    EXPECT_TRUE(values.empty());
    EXPECT_EQ(values.IndexOf(&outside), -1);
}
