// The store of verified downloads: what a stop at any moment leaves, and what the next run makes
// of it.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ferry/base/FileUtils.h"
#include "ferry/base/StdFilesystem.h"
#include "ferry/update/DownloadStore.h"
#include "ferry/update/FetchedFileCheck.h"
#include "support/GameFixtures.h"
#include "support/TestSupport.h"
#include "support/ZipFixtures.h"

using namespace Ferry;
using namespace testing_support;

namespace {

// Exercises the on-disk store of downloads by building a small archive, cutting it into per-file
// pieces and feeding those to store writers under a temporary root. A writer that is sealed yields
// a finished zip, while one that goes out of scope unsealed stands in for a run that was stopped,
// and recovery then turns the leftovers into zips or deletes them. The zips are analysed again and
// compared with the published records by name and compressed hash. Further tests cover the
// journal's parsing, links in place of the store's directories, the check of fetched bytes and the
// resume message.
GameFile F(const std::string& name, int method = 8) {
    GameFile file;
    file.name = name;
    file.contents = "contents of " + name + std::string(700 + name.size() * 17, 'q');
    file.method = method;
    file.dosDate = 0x5A210000u;
    file.externalAttribs = 0x81A40000u;
    file.internalAttribs = 1;
    return file;
}

// The entries of a published archive as the download hands them over: local header and data.
struct Piece {
    // Exactly the record's byte range of the published archive, so pieces laid end to end need no
    // further framing between them.
    std::string bytes;
    // Supplies the attributes and the compressed hash that are handed to the writer along with the
    // bytes.
    FileMetainfo record;
};

class DownloadStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        WriteGame({{"base/core.pk4", {F("a"), F("b", 0), F("c")}}}, served.path());
        Manifest published;
        published.AppendLocalZip(served / "base/core.pk4", served.path(), "");
        std::string archive = ReadFile(served / "base/core.pk4");
        for (int i = 0; i < published.size(); i++) {
            const FileMetainfo& record = published[i];
            pieces.push_back({archive.substr(record.byterange[0], record.byterange[1] - record.byterange[0]), record});
        }
    }
    void AppendPiece(DownloadStoreWriter& writer, int i) {
        const Piece& piece = pieces[size_t(i)];
        writer.Append(piece.bytes.data(), uint32_t(piece.bytes.size()), piece.record.internalAttribs,
                      piece.record.externalAttribs, piece.record.compressedHash);
    }
    std::string Store(const std::string& name = "") const {
        return root / (std::string(DOWNLOAD_STORE_DIR) + "/" + name);
    }
    std::vector<std::string> StoreFiles() const { return ListFilesBelow(Store()); }
    // "name compressedHash" of each file of the kept zips, as the analysis finds them.
    std::vector<std::string> Analysed(const std::vector<std::string>& kept) {
        Manifest manifest = AnalyzeKeptDownloads(root.path(), kept);
        std::vector<std::string> lines;
        for (int i = 0; i < manifest.size(); i++) {
            EXPECT_EQ(manifest[i].location, FileLocation::Local);
            lines.push_back(manifest[i].filename + " " + manifest[i].compressedHash.Hex());
        }
        return lines;
    }
    // "big.pk4" of `count` stored files of 1 MiB each, published: more than one checkpoint's worth.
    Manifest PublishBig(int count) {
        std::vector<GameFile> files;
        for (int i = 0; i < count; i++) {
            files.push_back(F("big" + std::to_string(i), 0));
            files.back().contents.resize(1u << 20, char('a' + i % 26));
        }
        WriteGame({{"big.pk4", files}}, served.path());
        Manifest published;
        published.AppendLocalZip(served / "big.pk4", served.path(), "");
        bigArchive = ReadFile(served / "big.pk4");
        return published;
    }
    void AppendBig(DownloadStoreWriter& writer, const FileMetainfo& record) const {
        writer.Append(bigArchive.data() + record.byterange[0], record.byterange[1] - record.byterange[0],
                      record.internalAttribs, record.externalAttribs, record.compressedHash);
    }
    std::string Line(int i) const {
        return pieces[size_t(i)].record.filename + " " + pieces[size_t(i)].record.compressedHash.Hex();
    }

    ScopedTempDir served, root;
    std::vector<Piece> pieces;
    std::string bigArchive;
};

TEST_F(DownloadStoreTest, SealedFileIsAZipOfEveryAppendedFileWithItsAttributes) {
    std::string kept;
    {
        DownloadStoreWriter writer(testing_support::TestExecutor(2), root.path(), "base/core.pk4");
        AppendPiece(writer, 0);
        AppendPiece(writer, 2);
        EXPECT_EQ(writer.BytesAppended(), pieces[0].bytes.size() + pieces[2].bytes.size());
        kept = writer.Seal();
        EXPECT_EQ(writer.Seal(), kept);
    }
    EXPECT_EQ(kept, Store("0_core.pk4.kept"));
    EXPECT_EQ(StoreFiles(), std::vector<std::string>{"0_core.pk4.kept"});
    EXPECT_EQ(UnzipTestExitCode(kept), 0);
    std::vector<ZipEntryView> entries = ReadZipWithPython(kept);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].name, "c");
    EXPECT_EQ(entries[1].externalAttribs, 0x81A40000u);
    EXPECT_EQ(entries[1].internalAttribs, 1);
    EXPECT_EQ(entries[1].headerOffset, pieces[0].bytes.size());
    EXPECT_EQ(Analysed({kept}), (std::vector<std::string>{Line(0), Line(2)}));
}

TEST_F(DownloadStoreTest, NothingAppendedLeavesNothing) {
    {
        DownloadStoreWriter writer(testing_support::TestExecutor(2), root.path(), "base/core.pk4");
        EXPECT_EQ(writer.Seal(), "");
    }
    EXPECT_EQ(StoreFiles(), std::vector<std::string>());
    EXPECT_EQ(RecoverDownloadStore(root.path()), std::vector<std::string>());
}

TEST_F(DownloadStoreTest, LeftoversAreSealedUpToTheLastJournaledFile) {
    // A stop while the third file's bytes were being written: they are cut off.
    {
        DownloadStoreWriter writer(testing_support::TestExecutor(2), root.path(), "base/core.pk4");
        AppendPiece(writer, 0);
        AppendPiece(writer, 1);
        std::string partial = pieces[2].bytes.substr(0, 40);
        FILE* part = fopen(writer.PartPath().c_str(), "ab");
        fwrite(partial.data(), 1, partial.size(), part);
        fclose(part);
    }
    std::vector<std::string> kept = RecoverDownloadStore(root.path());
    ASSERT_EQ(kept, std::vector<std::string>{Store("0_core.pk4.kept")});
    EXPECT_EQ(StoreFiles(), std::vector<std::string>{"0_core.pk4.kept"});
    EXPECT_EQ(Analysed(kept), (std::vector<std::string>{Line(0), Line(1)}));
    // Running again changes nothing.
    EXPECT_EQ(RecoverDownloadStore(root.path()), kept);
}

// Past the size at which the data is flushed and journaled beside the writing, the lines still
// reach the journal whole and in order, whether the file is sealed or dropped by a failure.
TEST_F(DownloadStoreTest, ManyFilesAreJournaledInOrderAcrossFlushes) {
    const Manifest published = PublishBig(48);
    std::vector<std::string> expected;
    for (int i = 0; i < published.size(); i++)
        expected.push_back(published[i].filename + " " + published[i].compressedHash.Hex());

    for (bool sealed : {true, false}) {
        SCOPED_TRACE(sealed ? "sealed" : "dropped");
        std::string kept, journal;
        {
            DownloadStoreWriter writer(testing_support::TestExecutor(2), root.path(), "big.pk4");
            for (int i = 0; i < published.size(); i++) AppendBig(writer, published[i]);
            journal = Store("0_big.pk4.journal");
            if (sealed)
                kept = writer.Seal();
        }
        if (!sealed) {
            EXPECT_EQ(ReadDownloadJournal(journal).size(), size_t(published.size()));
            std::vector<std::string> recovered = RecoverDownloadStore(root.path());
            ASSERT_EQ(recovered.size(), 1u);
            kept = recovered[0];
        }
        EXPECT_EQ(Analysed({kept}), expected);
        DeleteDownloadStore(root.path());
    }
}

// A store to be renamed into place has each file's data read back from the disk once a flush has
// made it durable (a checkpoint's, or the seal's for the files after the last one), on its own
// threads, which go on after the seal: a byte that differs on disk from what was handed over
// shows as a mismatch, and what was read counts for the sealed zip's inode.
TEST_F(DownloadStoreTest, ReaderChecksEachFilesDataOnDiskAfterItsFlush) {
    const Manifest published = PublishBig(40);
    const int first = 0, last = published.size() - 1;
    for (int threads : {1, 2}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        DownloadStoreWriter writer(
            testing_support::TestExecutor(2), root.path(), "big.pk4",
            std::make_shared<WrittenDataReaders>(testing_support::TestExecutor(threads), threads));
        const std::shared_ptr<WrittenDataReader> reader = writer.ReaderOfWrittenData();
        ASSERT_TRUE(reader);
        for (int i = 0; i < published.size(); i++) {
            AppendBig(writer, published[i]);
            // Before the flush of its checkpoint (the first file) or of the seal (the last).
            if (i == first || i == last) {
                StdioFileHolder part(fopen(writer.PartPath().c_str(), "r+b"));
                fseeko(part, off_t(published[i].byterange[1] - 1), SEEK_SET);
                fputc('!', part);
            }
        }
        const std::string kept = writer.Seal();
        const CheckedExtents checked = reader->Stop(true);

        struct stat info;
        ASSERT_EQ(stat(kept.c_str(), &info), 0);
        EXPECT_EQ(checked.device, uint64_t(info.st_dev));
        EXPECT_EQ(checked.inode, uint64_t(info.st_ino));
        std::vector<DataExtent> extents;
        for (int i = 0; i < published.size(); i++)
            extents.push_back({published[i].byterange[1] - published[i].compressedSize, published[i].compressedSize});
        const std::vector<ReadBeforehand> read = ReadBeforehandOf(checked.ranges, extents);
        for (int i = 0; i < published.size(); i++)
            EXPECT_EQ(read[size_t(i)], i == first || i == last ? ReadBeforehand::Mismatched : ReadBeforehand::Matched)
                << published[i].filename;
        DeleteDownloadStore(root.path());
    }
}

TEST_F(DownloadStoreTest, JournalLinesThatDoNotVouchForDataEndTheJournal) {
    const std::string header = "ferry download journal 2\n", oldHeader = "ferry download journal 1\n";
    auto record = [&](uint32_t offset, int i, std::string external = "") {
        const FileMetainfo& r = pieces[size_t(i)].record;
        if (external.empty())
            external = std::to_string(r.externalAttribs);
        return std::to_string(offset) + " " + std::to_string(pieces[size_t(i)].bytes.size()) + " " +
               std::to_string(r.internalAttribs) + " " + external + " " + r.compressedHash.Hex() + "\n";
    };
    const uint32_t second = uint32_t(pieces[0].bytes.size());
    const uint32_t third = second + uint32_t(pieces[1].bytes.size());
    const std::string synced1 = "synced " + std::to_string(second) + "\n";
    const std::string synced2 = "synced " + std::to_string(third) + "\n";
    struct Case {
        const char* what;
        std::string journal;
        size_t records;
        size_t synced;  // leading records a synced line vouches for
    };
    const std::string line0 = record(0, 0), line1 = record(second, 1);
    const Case cases[] = {
        {"complete", header + line0 + line1 + synced2, 2, 2},
        {"not synced yet", header + line0 + line1, 2, 0},
        {"synced in part", header + line0 + synced1 + line1, 2, 1},
        // The flush writes beside the appending: a later file's line may come first.
        {"synced after a later line", header + line0 + line1 + synced1, 2, 1},
        {"synced past the records", header + line0 + synced2 + line1, 1, 0},
        {"synced torn", header + line0 + "synced 1x\n" + line1, 1, 0},
        {"synced twice", header + line0 + synced1 + line1 + synced2 + synced2, 2, 2},
        // Written before synced lines, when every line came after its data was durable.
        {"older journal", oldHeader + line0 + line1, 2, 2},
        {"synced line in an older journal", oldHeader + line0 + synced1 + line1, 1, 1},
        {"last line torn", header + line0 + line1.substr(0, line1.size() - 3), 1, 0},
        {"gap before a record", header + line0 + record(second + 1, 1), 1, 0},
        {"record not at the start", header + record(5, 0), 0, 0},
        {"garbage line", header + line0 + "12 x\n" + line1, 1, 0},
        // Numbers are as written or the line vouches for nothing: cut to 32 bits, this one
        // would be the attributes 5, and "+" was never written.
        {"attributes past 32 bits", header + line0 + record(second, 1, "4294967301"), 1, 0},
        {"signed attributes", header + line0 + record(second, 1, "+5"), 1, 0},
        {"signed offset", header + line0 + "+" + line1, 1, 0},
        {"no header", line0 + line1, 0, 0},
        {"other version", "ferry download journal 3\n" + line0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(root / "journal", c.journal);
        const std::vector<JournalRecord> records = ReadDownloadJournal(root / "journal");
        EXPECT_EQ(records.size(), c.records);
        size_t synced = 0;
        while (synced < records.size() && records[synced].synced) synced++;
        EXPECT_EQ(synced, c.synced);
        for (size_t k = synced; k < records.size(); k++) EXPECT_FALSE(records[k].synced) << k;
    }
    EXPECT_TRUE(ReadDownloadJournal(root / "missing").empty());
}

// A file is journaled as soon as it is written, so that a killed process loses none; its data is
// made durable by a flush soon after. A line written before that flush may outlive a power cut
// that its data did not: such files are kept only where their bytes still hold up, up to the
// first that does not.
TEST_F(DownloadStoreTest, FilesAreJournaledAtOnceAndKeptAfterAStopWhereTheirBytesHoldUp) {
    std::string partPath, journalPath;
    {
        DownloadStoreWriter writer(testing_support::TestExecutor(2), root.path(), "base/core.pk4");
        for (int i = 0; i < 3; i++) {
            AppendPiece(writer, i);
            EXPECT_EQ(
                ReadDownloadJournal(writer.PartPath().substr(0, writer.PartPath().size() - 5) + ".journal").size(),
                size_t(i + 1));
        }
        partPath = writer.PartPath();
        journalPath = partPath.substr(0, partPath.size() - 5) + ".journal";
    }
    // Dropped without a seal: the last flush vouched for everything.
    for (const JournalRecord& record : ReadDownloadJournal(journalPath)) EXPECT_TRUE(record.synced);
    const std::string part = ReadFile(partPath);
    std::string lines = ReadFile(journalPath);
    lines = lines.substr(0, lines.rfind("synced "));  // as if killed before any flush
    const uint32_t second = uint32_t(pieces[0].bytes.size()), third = second + uint32_t(pieces[1].bytes.size());
    struct Case {
        const char* what;
        uint32_t lostAt, lostBytes;  // data a power cut dropped
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        {"killed", 0, 0, {Line(0), Line(1), Line(2)}},
        {"last file's data lost", third + 40, 20, {Line(0), Line(1)}},
        {"middle file's header lost", second, 30, {Line(0)}},
        {"first file's data lost", 32, 4, {}},
        {"part file cut short", third, uint32_t(part.size() - third), {Line(0), Line(1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string damaged = part;
        if (c.lostAt + c.lostBytes == part.size() && c.lostBytes > 0 && c.lostAt == third)
            damaged.resize(third);
        else
            damaged.replace(c.lostAt, c.lostBytes, std::string(c.lostBytes, '\0'));
        WriteFile(partPath, damaged);
        WriteFile(journalPath, lines);
        const std::vector<std::string> kept = RecoverDownloadStore(root.path());
        EXPECT_EQ(kept.empty() ? std::vector<std::string>() : Analysed(kept), c.kept);
        for (const std::string& path : kept) unlink(path.c_str());
    }
}

TEST_F(DownloadStoreTest, RecoveryDeletesWhatCannotBeKept) {
    {
        DownloadStoreWriter writer(testing_support::TestExecutor(2), root.path(), "base/core.pk4");
        AppendPiece(writer, 0);
        writer.Seal();
    }
    // Beside one kept zip: a stale journal of it, a part file without journal, a journal without
    // part file, a part whose journal vouches for nothing, a reduced copy, an old-style name.
    WriteFile(Store("0_core.pk4.journal"), "ferry download journal 1\n");
    WriteFile(Store("1_x.pk4.part"), pieces[1].bytes);
    WriteFile(Store("2_x.pk4.journal"), "ferry download journal 1\n");
    WriteFile(Store("3_y.pk4.part"), pieces[1].bytes);
    WriteFile(Store("3_y.pk4.journal"), "ferry download journal 1\n");
    WriteFile(Store("__reduced__0_core.pk4.kept"), ReadFile(Store("0_core.pk4.kept")));
    WriteFile(Store("core.pk4"), "not ours to load");
    // FIFOs under a journal's and a part file's names: never opened, so never waited on.
    WriteFile(Store("4_z.pk4.part"), pieces[1].bytes);
    ASSERT_EQ(mkfifo(Store("4_z.pk4.journal").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(Store("5_w.pk4.part").c_str(), 0644), 0);
    EXPECT_EQ(RecoverDownloadStore(root.path()), std::vector<std::string>{Store("0_core.pk4.kept")});
    EXPECT_EQ(StoreFiles(), std::vector<std::string>{"0_core.pk4.kept"});
    for (const char* fifo : {"4_z.pk4.journal", "5_w.pk4.part"}) EXPECT_FALSE(IsNameTaken(Store(fifo))) << fifo;
}

TEST_F(DownloadStoreTest, NewFilesNeverReuseTheNameOfALeftover) {
    {
        DownloadStoreWriter first(testing_support::TestExecutor(2), root.path(), "base/core.pk4");
        AppendPiece(first, 0);
        DownloadStoreWriter second(testing_support::TestExecutor(2), root.path(), "other/core.pk4");
        AppendPiece(second, 1);
        first.Seal();
        EXPECT_EQ(second.PartPath(), Store("1_core.pk4.part"));
    }
    DownloadStoreWriter third(testing_support::TestExecutor(2), root.path(), "base/core.pk4");
    EXPECT_EQ(third.PartPath(), Store("2_core.pk4.part"));
}

TEST_F(DownloadStoreTest, ArchiveNamesBecomeSafeFileNames) {
    DownloadStoreWriter writer(testing_support::TestExecutor(2), root.path(), "fms/greyfen/mission 1 'x'.pk4");
    EXPECT_EQ(writer.PartPath(), Store("0_mission_1__x_.pk4.part"));
}

// The analysis describes what the bytes are, whatever the journal said: a damaged file (as a
// power cut before the flush could leave it) is no longer what it was, and a zip that cannot be
// read at all is deleted.
TEST_F(DownloadStoreTest, KeptZipsAreDescribedByTheirBytesAndUnreadableOnesDeleted) {
    auto keep = [&](const std::string& archive) {
        DownloadStoreWriter writer(testing_support::TestExecutor(2), root.path(), archive);
        AppendPiece(writer, 0);
        AppendPiece(writer, 1);
        return writer.Seal();
    };
    std::string damaged = keep("a.pk4"), unreadable = keep("b.pk4");
    FlipByte(damaged, pieces[0].bytes.size() - 2);
    FlipByte(unreadable, pieces[0].bytes.size() + 1);  // the second local header's signature
    CapturingLogger log;
    std::vector<std::string> analysed = Analysed({damaged, unreadable});
    EXPECT_EQ(std::count(analysed.begin(), analysed.end(), Line(0)), 0);
    EXPECT_EQ(std::count(analysed.begin(), analysed.end(), Line(1)), 1);
    EXPECT_TRUE(stdext::exists(damaged));
    EXPECT_FALSE(stdext::exists(unreadable));
    EXPECT_TRUE(log.Contains("cannot be used"));
}

// A link under the store's names is used only while it leads to a directory inside the root;
// anything else is refused, and nothing appears outside.
TEST_F(DownloadStoreTest, LinksInPlaceOfTheStoreAreUsedOnlyInsideTheRoot) {
    enum class Leads { Outside, Inside, Nowhere };
    struct Case {
        const char* name;
        const char* linked;  // relative to the root
        Leads leads;
        bool recoveryRefuses;  // a store reached through the link exists to be refused
    };
    const Case cases[] = {
        {"StoreLinkedOutside", ".ferry/downloads", Leads::Outside, true},
        {"StateDirLinkedOutside", ".ferry", Leads::Outside, false},
        {"StoreLinkedInside", ".ferry/downloads", Leads::Inside, false},
        {"StateDirLinkedInside", ".ferry", Leads::Inside, false},
        {"StoreDangling", ".ferry/downloads", Leads::Nowhere, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTempDir dir, elsewhere;
        const std::string link = dir / c.linked, storeDir = dir / ".ferry/downloads";
        if (std::string(c.linked) != ".ferry") {
            ASSERT_EQ(mkdir((dir / ".ferry").c_str(), 0755), 0);
        }
        std::string target = elsewhere.path();
        if (c.leads != Leads::Outside) {
            target = dir / "moved";
            if (c.leads == Leads::Inside) {
                ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
            }
        }
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        std::string refusal = "Refusing to keep downloads in " + storeDir + ": it is not a directory";
        if (c.leads == Leads::Outside)
            refusal = "Refusing to write " + link + "/: its directory resolves to " +
                      stdext::canonical(elsewhere.path()).string() + ", outside " + dir.path();
        auto write = [&] {
            DownloadStoreWriter writer(testing_support::TestExecutor(2), dir.path(), "base/core.pk4");
            AppendPiece(writer, 0);
            writer.Seal();
        };
        if (c.leads == Leads::Inside) {
            EXPECT_EQ(ErrorOf(write), "<no error>");
            EXPECT_EQ(RecoverDownloadStore(dir.path()), std::vector<std::string>{storeDir + "/0_core.pk4.kept"});
        } else {
            EXPECT_EQ(ErrorOf(write), refusal);
            EXPECT_EQ(ErrorOf([&] { RecoverDownloadStore(dir.path()); }), c.recoveryRefuses ? refusal : "<no error>");
        }
        EXPECT_EQ(ListFilesBelow(elsewhere.path()), std::vector<std::string>());
    }
}

TEST_F(DownloadStoreTest, DeletingTheStoreRemovesEverything) {
    {
        DownloadStoreWriter writer(testing_support::TestExecutor(2), root.path(), "base/core.pk4");
        AppendPiece(writer, 0);
        DownloadStoreWriter other(testing_support::TestExecutor(2), root.path(), "base/core.pk4");
        AppendPiece(other, 1);
        other.Seal();
    }
    DeleteDownloadStore(root.path());
    EXPECT_FALSE(stdext::exists(Store()));
    struct stat info;
    EXPECT_NE(lstat(Store().c_str(), &info), 0);
    DeleteDownloadStore(root.path());  // nothing there: nothing happens
}

}  // namespace

namespace {

TEST_F(DownloadStoreTest, DownloadedBytesAreCheckedBeforeTheyAreKept) {
    const Piece& piece = pieces[0];
    std::string flipped = piece.bytes;
    flipped[flipped.size() - 1] ^= 0x5A;
    std::string renamed = piece.bytes;
    renamed[30] ^= 0x01;  // the name in the local header: not the data, which is what counts
    struct Case {
        const char* what;
        std::string bytes;
        const char* error;
    };
    const Case cases[] = {
        {"as published", piece.bytes, "<no error>"},
        {"another name in the header", renamed, "<no error>"},
        {"a data byte changed", flipped, "after download is"},
        {"cut short", piece.bytes.substr(0, piece.bytes.size() - 1), "the local header they start with frames"},
        {"a byte more", piece.bytes + "x", "the local header they start with frames"},
        {"no local header", "XXXX" + piece.bytes.substr(4), "do not start with a local header"},
        {"a few bytes", piece.bytes.substr(0, 12), "too few for a local header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error = ErrorOf([&] { CheckFetchedFile(piece.record, c.bytes.data(), uint32_t(c.bytes.size())); });
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        if (std::string(c.error) != "<no error>" && std::string(c.error) != "after download is") {
            EXPECT_EQ(error.rfind("The server's file " + piece.record.zipPath->abs +
                                      " no longer matches its manifest: "
                                      "bytes " +
                                      std::to_string(piece.record.byterange[0]) + "-" +
                                      std::to_string(piece.record.byterange[1] - 1) + " should be \"" +
                                      piece.record.filename + "\" as the manifest lists it, but ",
                                  0),
                      0u)
                << error;
        }
    }
}

}  // namespace

namespace {

// Units are decimal: 412345678 bytes are 412 MB, where steps of 1024 would give 393. The 4.1 shows
// that a small number keeps one decimal, while 412 and 48 have none.
TEST(ResumingMessage, SaysHowMuchInUnitsAPlayerReads) {
    EXPECT_EQ(ResumingMessage(412345678), "Resuming: 412 MB already downloaded");
    EXPECT_EQ(ResumingMessage(4123456), "Resuming: 4.1 MB already downloaded");
    EXPECT_EQ(ResumingMessage(48213), "Resuming: 48 kB already downloaded");
}

}  // namespace
