#include "ferry/update/ReadBack.h"
#include "ferry/update/WrittenDataReader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <functional>
#include <memory>

#include <string>
#include <vector>

#include "support/TestSupport.h"

using namespace Ferry;
using namespace testing_support;

namespace {

HashDigest DigestOf(const std::string& bytes) {
    Hasher hasher;
    hasher.Update(bytes.data(), bytes.size());
    return hasher.Finalize();
}

uint32_t CrcOf(const std::string& bytes) {
    return uint32_t(crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), uInt(bytes.size())));
}

// A raw deflate stream, as a zip entry holds it.
std::string Deflated(const std::string& contents, int level = 6) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&stream, uLong(contents.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(contents.data()));
    stream.avail_in = uInt(contents.size());
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Text that inflates to many times its compressed size, so that output comes out in several
// rounds per input piece.
std::string Compressible(size_t size) {
    std::string text;
    for (size_t i = 0; text.size() < size; i++) text += "line " + std::to_string(i % 977) + " of the notes\n";
    text.resize(size);
    return text;
}

std::string Incompressible(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        seed = seed * 1664525u + 1013904223u;
        c = char(seed >> 24);
    }
    return bytes;
}

struct Piece {
    std::string bytes;
    bool inflate;
    std::string contents;  // what an inflated piece holds
};

// The pieces laid one after another behind a small header, with the extents that name them.
std::vector<DataExtent> Lay(const std::string& path, const std::vector<Piece>& pieces) {
    std::string file = "header";
    std::vector<DataExtent> extents;
    for (const Piece& piece : pieces) {
        extents.push_back({file.size(), uint32_t(piece.bytes.size()), piece.inflate});
        file += piece.bytes;
    }
    WriteFile(path, file + "tail");
    return extents;
}

std::vector<std::string> NamesFor(size_t count) {
    std::vector<std::string> names;
    for (size_t i = 0; i < count; i++) names.push_back("entry" + std::to_string(i));
    return names;
}

}  // namespace

// Stored and deflated extents of all sizes, on one worker and on many: the compressed digest of
// every extent, and the contents, CRC and size of the inflated ones.
TEST(ReadBack, DigestsOfEveryExtentOnOneAndManyWorkers) {
    std::vector<Piece> pieces;
    for (size_t size : {0u, 1u, 5000u, 300000u, 3000000u}) pieces.push_back({Incompressible(size, 7), false, ""});
    for (size_t size : {1u, 7000u, 5000000u}) {
        std::string text = Compressible(size);
        pieces.push_back({Deflated(text), true, text});
    }
    std::string noise = Incompressible(2500000, 3);  // deflate stores it: the stream outgrows it
    pieces.push_back({Deflated(noise, 1), true, noise});
    for (int i = 0; i < 40; i++) pieces.push_back({Incompressible(size_t(100 + i * 37), uint32_t(i)), false, ""});

    ScopedTempDir dir;
    std::vector<DataExtent> extents = Lay(dir / "archive", pieces);
    for (int threads : {1, 4, 0}) {
        SCOPED_TRACE(threads);
        ReadBack readBack(dir / "archive", extents, testing_support::TestExecutor(threads));
        std::vector<ExtentDigests> digests = readBack.Finish(NamesFor(pieces.size()));
        ASSERT_EQ(digests.size(), pieces.size());
        for (size_t i = 0; i < pieces.size(); i++) {
            EXPECT_EQ(digests[i].compressed, DigestOf(pieces[i].bytes)) << i;
            if (!pieces[i].inflate)
                continue;
            EXPECT_EQ(digests[i].contents, DigestOf(pieces[i].contents)) << i;
            EXPECT_EQ(digests[i].contentsCrc, CrcOf(pieces[i].contents)) << i;
            EXPECT_EQ(digests[i].contentsSize, pieces[i].contents.size()) << i;
        }
    }
}

// What was written is not what is there: each failure is named, and the first in extent order
// wins, as on one thread.
TEST(ReadBack, FailuresAreReportedForTheFirstExtentThatHasOne) {
    const std::string text = Compressible(200000);
    const std::string stream = Deflated(text);
    std::string broken = stream;
    broken[broken.size() / 2] = char(broken[broken.size() / 2] ^ 0x55);
    broken[broken.size() / 2 + 1] = char(broken[broken.size() / 2 + 1] ^ 0x55);
    struct Case {
        const char* label;
        std::vector<Piece> pieces;
        std::function<std::vector<DataExtent>(std::vector<DataExtent>)> adjust;
        std::string error;  // after the file's path
    };
    auto asLaid = [](std::vector<DataExtent> extents) { return extents; };
    const std::vector<Case> cases = {
        {"a broken deflate stream",
         {{"plain", false, ""}, {broken, true, text}},
         asLaid,
         "Compressed data of entry1 at offset 11 of %s does not inflate"},
        {"a stream cut short",
         {{stream.substr(0, stream.size() - 9), true, text}},
         asLaid,
         "Compressed data of entry0 at offset 6 of %s does not inflate"},
        {"bytes after the end of the stream",
         {{stream + "xyz", true, text}},
         asLaid,
         "Compressed data of entry0 at offset 6 of %s does not inflate"},
        {"the file ends inside an extent",
         {{"abc", false, ""}},
         [](std::vector<DataExtent> extents) {
             extents[0].size = 100;
             return extents;
         },
         "File %s ends at offset 13, inside the data written there"},
        {"two failures: the first in order",
         {{broken, true, text}, {broken, true, text}},
         asLaid,
         "Compressed data of entry0 at offset 6 of %s does not inflate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScopedTempDir dir;
        std::vector<DataExtent> extents = c.adjust(Lay(dir / "archive", c.pieces));
        std::string expected = c.error;
        expected.replace(expected.find("%s"), 2, dir / "archive");
        for (int threads : {1, 0}) {
            ReadBack readBack(dir / "archive", extents, testing_support::TestExecutor(threads));
            EXPECT_EQ(ErrorOf([&] { readBack.Finish(NamesFor(extents.size())); }), expected) << threads;
        }
    }
}

TEST(ReadBack, MissingFileIsNamed) {
    ScopedTempDir dir;
    ReadBack readBack(dir / "gone", {{0, 10, false}}, testing_support::TestExecutor(0));
    EXPECT_EQ(ErrorOf([&] { readBack.Finish({"x"}); }).rfind("Failed to flush " + dir / "gone" + " to disk", 0), 0u);
}

// A read-back that is never finished (the repack failed meanwhile) still ends before the object.
TEST(ReadBack, UnfinishedWorkEndsWithTheObject) {
    ScopedTempDir dir;
    std::vector<DataExtent> extents = Lay(dir / "archive", {{Incompressible(4000000, 1), false, ""}});
    { ReadBack readBack(dir / "archive", extents, testing_support::TestExecutor(0)); }
    SUCCEED();
}

// What a reader beside the writing read counts at the end only for extents exactly as it read
// them, in batches as they were handed over; a piece whose data did not have its hash is named.
TEST(WrittenDataReader, ReadExtentsCountOnlyWhereTheyAreExactlyTheOnesAskedFor) {
    std::vector<Piece> pieces;
    for (int i = 0; i < 6; i++) pieces.push_back({Incompressible(size_t(3000 + i * 500000), uint32_t(i)), false, ""});
    ScopedTempDir dir;
    const std::vector<DataExtent> laid = Lay(dir / "archive", pieces);
    using R = ReadBeforehand;
    struct Case {
        const char* label;
        int wrongHash;  // piece handed over with another hash, or -1
        std::function<std::vector<DataExtent>(std::vector<DataExtent>)> asked;
        std::vector<R> expected;
    };
    auto asLaid = [](std::vector<DataExtent> extents) { return extents; };
    const std::vector<Case> cases = {
        {"as laid", -1, asLaid, {R::Matched, R::Matched, R::Matched, R::Matched, R::Matched, R::Matched}},
        {"data without its hash",
         4,
         asLaid,
         {R::Matched, R::Matched, R::Matched, R::Matched, R::Mismatched, R::Matched}},
        {"two extents asked as one",
         -1,
         [](std::vector<DataExtent> extents) {
             extents[0].size += extents[1].size;
             extents.erase(extents.begin() + 1);
             return extents;
         },
         {R::No, R::No, R::Matched, R::Matched, R::Matched}},
        {"an extent shorter",
         -1,
         [](std::vector<DataExtent> extents) {
             extents[4].size--;
             return extents;
         },
         {R::Matched, R::Matched, R::Matched, R::No, R::No, R::No}},
        {"an extent not asked for",
         -1,
         [](std::vector<DataExtent> extents) {
             extents.erase(extents.begin() + 1);
             return extents;
         },
         {R::No, R::No, R::Matched, R::Matched, R::Matched}},
    };
    for (const Case& c : cases) {
        for (int threads : {1, 2}) {
            SCOPED_TRACE(std::string(c.label) + ", threads " + std::to_string(threads));
            std::vector<ExpectedExtent> handed;
            for (size_t i = 0; i < laid.size(); i++)
                handed.push_back(
                    {laid[i].offset, laid[i].size, DigestOf(int(i) == c.wrongHash ? "other" : pieces[i].bytes)});
            const int fd = open((dir / "archive").c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            WrittenDataReader reader(
                fd, std::make_shared<WrittenDataReaders>(testing_support::TestExecutor(threads), threads));
            close(fd);  // the reader reads through its own
            reader.Add({handed.begin(), handed.begin() + 3});
            reader.Add({handed.begin() + 3, handed.end()});
            const CheckedExtents checked = reader.Stop(true);
            EXPECT_EQ(checked.ranges.size(), 2u);
            EXPECT_EQ(ReadBeforehandOf(checked.ranges, c.asked(laid)), c.expected);
        }
    }
}

// Files written at once share the threads: each reader gets what was read of its own file, and
// one that stops early drops only its own batches.
TEST(WrittenDataReader, FilesSharingTheThreadsKeepTheirOwnReadings) {
    ScopedTempDir dir;
    const std::vector<Piece> pieces = {{Incompressible(700000, 1), false, ""}, {Incompressible(900000, 2), false, ""}};
    const std::vector<DataExtent> laid = Lay(dir / "a", pieces);
    Lay(dir / "b", pieces);
    std::vector<ExpectedExtent> handed;
    for (size_t i = 0; i < laid.size(); i++)
        handed.push_back({laid[i].offset, laid[i].size, DigestOf(pieces[i].bytes)});
    const auto threads = std::make_shared<WrittenDataReaders>(testing_support::TestExecutor(1), 1);
    std::vector<std::unique_ptr<WrittenDataReader>> readers;
    for (const char* name : {"a", "b"}) {
        const int fd = open((dir / name).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        readers.push_back(std::make_unique<WrittenDataReader>(fd, threads));
        close(fd);
    }
    for (int round = 0; round < 20; round++)
        for (auto& reader : readers) reader->Add(handed);
    readers[0]->Stop();
    const CheckedExtents b = readers[1]->Stop(true);
    EXPECT_EQ(b.ranges.size(), 20u);
    for (const CheckedRange& range : b.ranges) EXPECT_TRUE(range.matched);
    EXPECT_EQ(ReadBeforehandOf({b.ranges.front()}, laid),
              (std::vector<ReadBeforehand>{ReadBeforehand::Matched, ReadBeforehand::Matched}));
}
