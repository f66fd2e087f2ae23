/*
 * Checks that the zip writer produces, byte for byte, the archive minizip's own writer makes from
 * the same raw entries. The fixture builds a source archive, reads back where the compressed data
 * of its entries lies, and has minizip copy those entries into a reference archive. The tests then
 * feed the same entries to ZipWriter, either by copying ranges of the source file or by passing
 * the data in pieces, and compare whole files. Further tests provoke failures (a source that ends
 * early, size limits, full disks, paths that cannot be opened, too many entries) and compare the
 * exact message.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include <minizip/zip.h>

#include "ferry/base/FileUtils.h"
#include "ferry/base/StdFilesystem.h"
#include "ferry/zip/Deflate.h"
#include "ferry/zip/ZipUtils.h"
#include "ferry/zip/ZipWriter.h"
#include "support/SmallFilesystem.h"
#include "support/TestSupport.h"
#include "support/ZipFixtures.h"

using namespace Ferry;
using namespace testing_support;

namespace {

// A linear congruential generator whose state wraps modulo 2^32. Only the top byte of each state
// is used, because the low bits of such a generator repeat after short periods and would let
// deflate shrink the data. The same seed gives the same bytes on every run.
std::string Incompressible(size_t size, uint32_t seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; i++) {
        seed = seed * 1103515245u + 12345u;
        s[i] = char(seed >> 24);
    }
    return s;
}

// 300 numbered lines, 6190 bytes in all, repetitive enough that deflate shrinks them well.
const std::string TEXT = [] {
    std::string s;
    for (int i = 0; i < 300; i++) s += "line " + std::to_string(i) + " of a script\n";
    return s;
}();

// Entries as a game archive has them: every method and flag value the analysis accepts, text
// and binary attributes, a zero date, and data on both sides of the small-copy and buffer sizes.
struct WrittenEntry {
    // The name, contents, method and level from which the source archive is built. The attributes
    // and the date below are not passed to that step; ReadSourceEntries puts them into the headers
    // afterwards.
    MinizipEntry source;
    uint16_t internalAttribs;
    uint32_t externalAttribs;
    uint32_t dosDate;
};

// The order matters, since tests pick entries by index: 0 is a small deflated text, 4 holds 100000
// stored bytes, 6 is stored and 300 KiB long, and 7 is the 2500 KiB deflated one. Insert new
// entries at the end or adjust those indices.
std::vector<WrittenEntry> Entries() {
    // The level matters beyond compression: minizip records levels 9, 2 and 1 as different general
    // purpose flag bits, while -1 and 6 leave those bits clear.
    auto entry = [](const std::string& name, const std::string& data, int method, int level) {
        return MinizipEntryOf(name, data, method, level);
    };
    return {
        {entry("defs/a.def", TEXT, 8, 9), 1, 0x20, 0x52A3634B},
        {entry("defs/b.def", TEXT, 8, 1), 1, 0, 0},
        {entry("defs/c.def", TEXT, 8, 2), 0, 0x81A40000u, 0x4A210000},
        {entry("defs/d.def", TEXT, 8, -1), 0, 0, 0x52A3634B},
        {entry("sound/s.ogg", Incompressible(100000, 1), 0, 0), 0, 0x20, 0x52A3634B},
        {entry("empty", "", 0, 0), 0, 0, 0x52A3634B},
        {entry("textures/big.tga", Incompressible(300 * 1024, 2), 0, 0), 0, 0, 0x52A3634B},
        {entry("video/intro.roq", Incompressible(2500 * 1024, 3), 8, 6), 0, 0, 0x52A3634B},
    };
}

// Where each entry's compressed data lies in `path`, in directory order.
struct SourceEntry {
    ZipWriter::EntryHeader header;
    uint32_t crc;
    uint32_t uncompressedSize;
    uint32_t compressedSize;
    // Offset from the start of the archive to the first compressed byte, so past the entry's local
    // header and name.
    uint32_t dataStart;
};

// `written` is matched to the directory by position, so it must list the entries in the order they
// were added; at() throws if the archive holds more entries than the list. Date and attributes
// come from `written`, while method, flags, CRC and sizes come from the archive.
std::vector<SourceEntry> ReadSourceEntries(const std::string& path, const std::vector<WrittenEntry>& written) {
    std::vector<SourceEntry> result;
    UnzFileHolder zip(path);
    int status = unzGoToFirstFile(zip);
    for (size_t i = 0; status == UNZ_OK; i++, status = unzGoToNextFile(zip)) {
        unz_file_info64 info;
        std::string name;
        ReadCurrentEntryInfo(zip, path, info, name);
        SourceEntry e;
        e.header = {name,
                    written.at(i).dosDate,
                    uint16_t(info.compression_method),
                    uint16_t(info.flag),
                    written.at(i).internalAttribs,
                    written.at(i).externalAttribs};
        e.crc = uint32_t(info.crc);
        e.uncompressedSize = uint32_t(info.uncompressed_size);
        e.compressedSize = uint32_t(info.compressed_size);
        unzGetCurrentFilePosition(zip, path, nullptr, &e.dataStart, nullptr);
        result.push_back(e);
    }
    return result;
}

// The same entries copied raw by minizip's own writer.
void WriteWithMinizip(const std::string& source, const std::string& dest, const std::vector<SourceEntry>& entries) {
    const std::string bytes = ReadFile(source);
    zipFile out = zipOpen64(dest.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(out, nullptr);
    for (const SourceEntry& e : entries) {
        zip_fileinfo info = {};
        info.dosDate = e.header.dosDate;
        info.internal_fa = e.header.internalAttribs;
        info.external_fa = e.header.externalAttribs;
        // minizip replaces a zero date by one computed from tmz_date; month -1 makes that 0 too.
        if (e.header.dosDate == 0)
            info.tmz_date.tm_mon = UINT_MAX;
        // The final 1 selects raw mode: the data is taken as already compressed. The level then
        // serves to set the flag bits, which is why it is derived from the source entry's flags.
        ASSERT_EQ(zipOpenNewFileInZip2(out, e.header.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                       e.header.method, CompressionLevelFromGpFlags(e.header.flags), 1),
                  ZIP_OK);
        ASSERT_EQ(zipWriteInFileInZip(out, bytes.data() + e.dataStart, e.compressedSize), ZIP_OK);
        // In raw mode minizip does not see the uncompressed data, so the CRC and the uncompressed
        // size must be supplied here.
        ASSERT_EQ(zipCloseFileInZipRaw(out, e.uncompressedSize, e.crc), ZIP_OK);
    }
    ASSERT_EQ(zipClose(out, nullptr), ZIP_OK);
}

class ZipWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        written = Entries();
        std::vector<MinizipEntry> sources;
        for (const WrittenEntry& e : written) sources.push_back(e.source);
        // The steps build on each other: the source archive must exist before its offsets can be
        // read, and the offsets are needed to write the reference.
        MakeMinizipZip(source, sources);
        entries = ReadSourceEntries(source, written);
        WriteWithMinizip(source, reference, entries);
    }

    // Declared first because the paths below are built from it during construction.
    ScopedTempDir dir;
    std::string source = dir / "source.zip";
    std::string reference = dir / "reference.zip";
    std::vector<WrittenEntry> written;
    std::vector<SourceEntry> entries;
};

}  // namespace

TEST_F(ZipWriterTest, RawCopiesGiveMinizipsBytes) {
    std::string out = dir / "out.zip";
    {
        RawSourceFile file(source);
        ZipWriter writer(out);
        for (const SourceEntry& e : entries)
            writer.CopyRawEntry(e.header, e.crc, e.uncompressedSize, file, e.dataStart, e.compressedSize);
        // Asked before Close, while the writer is still collecting entries.
        EXPECT_EQ(writer.EntryCount(), entries.size());
        writer.Close();
    }
    EXPECT_EQ(UnzipTestExitCode(out), 0);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two archives of almost 3 MB
    // each.
    EXPECT_TRUE(ReadFile(out) == ReadFile(reference));
}

// Data passed in pieces ends up the same, also when the header has left the buffer before the
// entry's sizes are known.
TEST_F(ZipWriterTest, StreamedEntriesGiveMinizipsBytes) {
    const std::string bytes = ReadFile(source);
    // For the 2500 KiB entry these sizes mean thousands of pieces, four pieces and a single piece.
    for (size_t piece : {size_t(1000), size_t(700 * 1024), size_t(4 * 1024 * 1024)}) {
        SCOPED_TRACE("piece of " + std::to_string(piece) + " bytes");
        std::string out = dir / ("streamed" + std::to_string(piece) + ".zip");
        ZipWriter writer(out);
        for (const SourceEntry& e : entries) {
            writer.BeginEntry(e.header);
            // An entry without data skips this loop, so BeginEntry is followed directly by
            // EndEntry. The last piece is cut to what remains: 307200 bytes in pieces of 1000 end
            // with one of 200.
            for (uint32_t done = 0; done < e.compressedSize; done += uint32_t(piece)) {
                size_t n = std::min<size_t>(piece, e.compressedSize - done);
                writer.WriteEntryData(bytes.data() + e.dataStart + done, n);
            }
            writer.EndEntry(e.crc, e.uncompressedSize);
        }
        writer.Close();
        EXPECT_TRUE(ReadFile(out) == ReadFile(reference));
    }
}

TEST_F(ZipWriterTest, FailuresNameTheFileAndKeepTheLimits) {
    const SourceEntry& small = entries.at(0);
    const SourceEntry& large = entries.at(6);
    const uint64_t sourceSize = stdext::file_size(source);
    std::string out = dir / "out.zip";
    RawSourceFile file(source);
    // Each call starts a fresh writer on the same output path. When the copy throws, the writer is
    // destroyed without Close.
    auto copyFrom = [&](const SourceEntry& e, uint64_t offset) {
        ZipWriter writer(out);
        writer.CopyRawEntry(e.header, e.crc, e.uncompressedSize, file, offset, e.compressedSize);
    };
    auto endsAt = [&](uint64_t wanted, uint64_t at) {
        return "File " + source + " ends at offset " + std::to_string(sourceSize) + ", before the " +
               std::to_string(wanted) + " bytes wanted at " + std::to_string(at);
    };
    // Ten bytes remain from here, fewer than either entry wants, so both the small and the large
    // copy must notice the short source and report the size they asked for.
    uint64_t nearEnd = sourceSize - 10;
    EXPECT_EQ(ErrorOf([&] { copyFrom(small, nearEnd); }), endsAt(small.compressedSize, nearEnd));
    EXPECT_EQ(ErrorOf([&] { copyFrom(large, nearEnd); }), endsAt(large.compressedSize, nearEnd));

    // A local header takes 30 bytes and the name "defs/a.def" another 10, which leaves 60 of the
    // 100 bytes, far too few for the deflated text.
    EXPECT_EQ(ErrorOf([&] {
                  ZipWriter writer(out, 100);
                  writer.CopyRawEntry(small.header, small.crc, small.uncompressedSize, file, small.dataStart,
                                      small.compressedSize);
              }),
              "Zip file " + out + " would grow past 100 bytes (not supported)");
    // The end record alone does not fit.
    EXPECT_EQ(ErrorOf([&] { ZipWriter(out, 21).Close(); }),
              "Zip file " + out + " would grow past 21 bytes (not supported)");

    // /dev/full can be opened but fails every write with ENOSPC. An archive without entries still
    // has its end record to write, so the error must come out by the time Close returns.
    EXPECT_EQ(ErrorOf([&] {
                  ZipWriter writer("/dev/full");
                  writer.Close();
              }),
              "Failed to write zip file /dev/full: No space left on device");
    // The constructor itself must fail here, before any entry is written.
    std::string noDir = dir / "no/such/dir.zip";
    EXPECT_EQ(ErrorOf([&] { ZipWriter writer(noDir); }),
              "Failed to create zip file \"" + noDir + "\": No such file or directory");
    std::string missing = dir / "missing.zip";
    EXPECT_EQ(ErrorOf([&] { RawSourceFile reader(missing); }),
              "Failed to open zip file \"" + missing + "\" (error 2: No such file or directory)");
}

// Between file systems the kernel refuses to copy (EXDEV), and the data goes through the buffer;
// on a full one every path reports the full disk.
TEST_F(ZipWriterTest, OtherFileSystemsGiveTheSameBytesOrSayTheyAreFull) {
    SmallFilesystem disk(16u << 20);
    SKIP_UNLESS_MOUNTED(disk);
    // The source lies on the mounted disk and the output in the test's own directory, so the first
    // part copies across file systems.
    std::string elsewhere = disk / "source.zip";
    WriteFile(elsewhere, ReadFile(source));
    std::string out = dir / "out.zip";
    {
        RawSourceFile file(elsewhere);
        ZipWriter writer(out);
        for (const SourceEntry& e : entries)
            writer.CopyRawEntry(e.header, e.crc, e.uncompressedSize, file, e.dataStart, e.compressedSize);
        writer.Close();
    }
    EXPECT_TRUE(ReadFile(out) == ReadFile(reference));

    // Now source and output share the small disk. With 64 KiB free, even one copy of the
    // 100000-byte entry does not fit.
    disk.LeaveFree(64u << 10);
    std::string full = disk / "full.zip";
    RawSourceFile file(elsewhere);
    for (size_t i : {size_t(4), size_t(7)}) {  // read into the buffer; copied by the kernel
        const SourceEntry& e = entries.at(i);
        SCOPED_TRACE(e.header.name);
        EXPECT_EQ(ErrorOf([&] {
                      ZipWriter writer(full);
                      // Eight copies come to 800000 bytes for entry 4 and about 20 MB for entry 7.
                      // Close is inside the checked call too, so the message must be the same
                      // whichever step meets the full disk.
                      for (int n = 0; n < 8; n++)
                          writer.CopyRawEntry(e.header, e.crc, e.uncompressedSize, file, e.dataStart, e.compressedSize);
                      writer.Close();
                  }),
                  "Failed to write zip file " + full + ": No space left on device");
    }
}

// The classic end record stores the entry count in 16 bits, so 65535 is the largest count it can
// state.
TEST(ZipWriterLimits, EntryPastTheClassicCountIsRefused) {
    ScopedTempDir dir;
    std::string out = dir / "many.zip";
    ZipWriter writer(out);
    ZipWriter::EntryHeader header;
    for (uint32_t i = 0; i < MAX_ZIP_ENTRIES; i++) {
        header.name = std::to_string(i);
        writer.BeginEntry(header);
        // An empty entry has CRC 0 and size 0.
        writer.EndEntry(0, 0);
    }
    header.name = "one too many";
    EXPECT_EQ(ErrorOf([&] { writer.BeginEntry(header); }),
              "Zip file " + out + " would have more than 65535 entries (not supported)");
    // The refused BeginEntry must leave the writer usable: Close still has to produce an archive
    // that unzip accepts.
    writer.Close();
    EXPECT_EQ(UnzipTestExitCode(out), 0);
}
