// The check of downloaded files when their data was hashed while it arrived.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "ferry/update/FetchedFileCheck.h"
#include "support/GameFixtures.h"
#include "support/TestSupport.h"

using namespace Ferry;
using namespace testing_support;

namespace {

class ArrivingHashCheck : public ::testing::Test {
protected:
    void SetUp() override {
        GameFile stored;
        stored.name = "video/intro.dat";
        stored.contents = std::string(300000, 'v') + "end";
        stored.method = 0;
        WriteGame({{"base/core.pk4", {stored}}}, served.path());
        Manifest published;
        published.AppendLocalZip(served / "base/core.pk4", served.path(), "");
        record = published[0];
        const std::string archive = ReadFile(served / "base/core.pk4");
        bytes = archive.substr(record.byterange[0], record.byterange[1] - record.byterange[0]);
    }
    std::optional<ArrivedDataHash> Arrive(const std::string& fed, size_t piece) {
        Executor executor(2);
        ArrivingDataHash arriving(executor);
        for (size_t at = 0; at < fed.size(); at += piece)
            arriving.Feed(reinterpret_cast<const uint8_t*>(fed.data()) + at, std::min(piece, fed.size() - at));
        return arriving.Finish();
    }
    std::string Check(const std::optional<ArrivedDataHash>& arrived) {
        return ErrorOf([&] {
            try {
                CheckFetchedFile(record, record, bytes.data(), uint32_t(bytes.size()), arrived);
            } catch (const SourceRejected& rejected) {
                g_logger->errorf("%s", rejected.what());
            }
        });
    }

    ScopedTempDir served;
    FileMetainfo record;
    std::string bytes;
};

// Pieces that cut the local header, the name or the data anywhere give the data's hash.
TEST_F(ArrivingHashCheck, HashedOnArrivalStandsForTheData) {
    for (size_t piece : {size_t(1), size_t(7), size_t(29), size_t(31), size_t(16384), bytes.size()}) {
        SCOPED_TRACE(piece);
        const std::optional<ArrivedDataHash> arrived = Arrive(bytes, piece);
        ASSERT_TRUE(arrived.has_value());
        EXPECT_EQ(arrived->hash.Hex(), record.compressedHash.Hex());
        EXPECT_EQ(Check(arrived), "<no error>");
    }
}

// The hash is used, not checked again: a hash of other bytes refuses the file; one that does not
// cover what the header frames is ignored and the data hashed anew.
TEST_F(ArrivingHashCheck, UsedOnlyWhereItCoversTheFramedData) {
    std::string other = bytes;
    other[other.size() - 1] ^= 0x21;
    EXPECT_NE(Check(Arrive(other, 4096)).find("after download is"), std::string::npos);

    std::optional<ArrivedDataHash> shorter = Arrive(bytes.substr(0, bytes.size() - 1), 4096);
    ASSERT_TRUE(shorter.has_value());
    EXPECT_EQ(Check(shorter), "<no error>");

    std::optional<ArrivedDataHash> shifted = Arrive(bytes, 4096);
    shifted->dataStart++;
    shifted->hash = HashDigest();
    EXPECT_EQ(Check(shifted), "<no error>");

    EXPECT_FALSE(Arrive(bytes.substr(0, 20), 1).has_value());  // never got past the header
    EXPECT_EQ(Check(std::nullopt), "<no error>");
}

}  // namespace
