// The check of downloaded files when their data was hashed while it arrived.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <cstring>

#include "ferry/base/Hash.h"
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

namespace {

// A stored target and the deflated records a transfer copy may serve for it: the copy's entry is
// analysed as published, and its claimed contents are the target's (as a lying mirror's would be).
class InflatingCheck : public ::testing::Test {
protected:
    void SetUp() override {
        GameFile stored{"models/m.mdl", std::string(20000, 'm') + "model end", 0};
        WriteGame({{"base/core.pk4", {stored}}}, served / "version");
        trusted = Analysed("version", 0);
    }
    // The copy's record and bytes for deflated `contents`, claiming the trusted contents.
    void Serve(const std::string& contents) {
        GameFile deflated{"models/m.mdl", contents, 8, 9};
        WriteGame({{"base/core.pk4", {deflated}}}, served / "copy");
        remote = Analysed("copy", 0);
        remote.contentsHash = trusted.contentsHash;
        remote.contentsSize = trusted.contentsSize;
        remote.crc32 = trusted.crc32;
        const std::string archive = ReadFile(served / "copy/base/core.pk4");
        bytes = archive.substr(remote.byterange[0], remote.byterange[1] - remote.byterange[0]);
    }
    FileMetainfo Analysed(const std::string& dir, int index) {
        Manifest manifest;
        manifest.AppendLocalZip(served / dir + "/base/core.pk4", served / dir, "");
        return manifest[index];
    }
    // The check's refusal, or "<no error>" with `out` holding the stored bytes.
    std::string Check(std::string& out) {
        out.assign(trusted.contentsSize, '\0');
        return ErrorOf([&] {
            try {
                CheckFetchedFileInflating(remote, trusted, bytes.data(), uint32_t(bytes.size()),
                                          reinterpret_cast<uint8_t*>(&out[0]));
            } catch (const SourceRejected& rejected) {
                g_logger->errorf("%s", rejected.what());
            }
        });
    }

    ScopedTempDir served;
    FileMetainfo trusted, remote;
    std::string bytes;
};

TEST_F(InflatingCheck, GivesTheStoredBytesOrRefusesTheCopy) {
    const std::string contents = std::string(20000, 'm') + "model end";
    std::string wrong = contents;
    wrong[100] = 'x';
    struct Case {
        const char* name;
        std::string served;
        const char* refusal;  // null: accepted
    } cases[] = {
        {"the file", contents, nullptr},
        {"other bytes", wrong, "inflates to other contents"},
        {"one byte more", contents + "!", "does not inflate to the 20009 bytes"},
        {"one byte less", contents.substr(1), "does not inflate to the 20009 bytes"},
        {"a bomb", std::string(8 << 20, 'm'), "does not inflate to the 20009 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Serve(c.served);
        std::string out;
        const std::string error = Check(out);
        if (!c.refusal) {
            EXPECT_EQ(error, "<no error>");
            EXPECT_TRUE(out == contents);
        } else {
            EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
        }
    }
    // Bytes after the deflate stream's end, framed by a header that claims them.
    Serve(contents);
    std::string padded = bytes + "junk";
    const uint32_t compressed = remote.compressedSize + 4;
    memcpy(&padded[18], &compressed, 4);
    bytes = padded;
    remote.compressedHash = Hasher().Update(padded.data() + 30 + remote.filename.size(), compressed).Finalize();
    std::string out;
    EXPECT_NE(Check(out).find("does not inflate"), std::string::npos);
}

}  // namespace
