/*
 * Exercises the layer between the program and minizip: the holders that own open archives, the
 * translation of error codes, the lookup of entry positions, the program's own ZipWriter and the
 * structure check. Sources are written by minizip, Python or ZipWriter, and results are mostly
 * judged by Python and unzip. The copy tests go through CopyOne, which reads an entry, passes it
 * on raw or recompressed, closes the new archive and then has it read back.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "ferry/base/FileUtils.h"
#include "ferry/base/Hash.h"
#include "ferry/base/StdFilesystem.h"
#include "ferry/manifest/Manifest.h"
#include "ferry/zip/Deflate.h"
#include "ferry/zip/MinizipErrors.h"
#include "ferry/zip/ZipStructure.h"
#include "ferry/zip/ZipUtils.h"
#include "ferry/zip/ZipWriter.h"
#include "support/TestSupport.h"
#include "support/ZipFixtures.h"

using namespace Ferry;
using namespace testing_support;

namespace {

// Compressible text that zlib's detection calls text, and bytes it calls binary.
const std::string TEXT_DATA = [] {
    std::string s;
    for (int i = 0; i < 400; i++) s += "line " + std::to_string(i) + " of some plain text\n";
    return s;
}();
// Just the values 0 to 4, which zlib counts as signs of binary data. For i = 3 the result is 21 %
// 5 = 1. The pattern repeats every 256 bytes, so it still compresses.
const std::string BINARY_DATA = [] {
    std::string s;
    for (int i = 0; i < 5000; i++) s += char((i * 7) % 256 == 10 ? 0 : (i * 7) % 256 % 5);
    return s;
}();

// The compressed bytes of an entry, cut from the archive by what Python reports.
std::string RawData(const std::string& archive, const ZipEntryView& entry) {
    // The lengths are read from the local header because its extra field may differ from the one
    // in the directory. They are little-endian at offsets 26 and 28 of the fixed 30 bytes. For
    // src.bin at offset 0 without extras, the data starts at 30 + 7 = 37.
    std::string bytes = ReadFile(archive);
    uint16_t nameLen =
        uint16_t(uint8_t(bytes[entry.headerOffset + 26]) | (uint8_t(bytes[entry.headerOffset + 27]) << 8));
    uint16_t extraLen =
        uint16_t(uint8_t(bytes[entry.headerOffset + 28]) | (uint8_t(bytes[entry.headerOffset + 29]) << 8));
    return bytes.substr(entry.headerOffset + 30 + nameLen + extraLen, entry.compressedSize);
}

// `sourceLevel` affects just the source archive. When recompressing, the level comes from `flags`,
// so the two can differ; -1 is zlib's default level.
struct CopyCase {
    const char* label;
    std::string data;
    int method;
    int sourceLevel;
    bool copyRaw;
    int flags;
    uint16_t internalAttribs;
    uint32_t externalAttribs;
    uint32_t dosDate;
};

// Copies `c` from a minizip-written source into a new archive, raw or recompressing as the
// repacker does, and returns the new entry.
ZipEntryView CopyOne(const ScopedTempDir& dir, const CopyCase& c, ZipEntryView* sourceView = nullptr) {
    // The file names are fixed, so callers comparing several cases use a new directory for each,
    // and RawData can find both archives afterwards.
    std::string source = dir / "source.zip";
    std::string dest = dir / "dest.zip";
    MakeMinizipZip(source, {MinizipEntryOf("src.bin", c.data, c.method, c.sourceLevel)});
    ZipEntryView src = ReadZipWithPython(source).at(0);
    if (sourceView)
        *sourceView = src;
    {
        // The inner block releases both archives before the new one is read below.
        UnzFileHolder in(source);
        ZipWriter out(dest);
        EXPECT_EQ(unzGoToFirstFile(in), UNZ_OK);
        // Name, date, flags and attributes come from the case and not from the source, which lets
        // the tests tell given values from inherited ones.
        ZipWriter::EntryHeader header{"copied/name.dat", c.dosDate,         uint16_t(c.method),
                                      uint16_t(c.flags), c.internalAttribs, c.externalAttribs};
        if (c.copyRaw) {
            uint32_t dataStart = 0;
            // Null pointers mark the positions that aren't wanted.
            unzGetCurrentFilePosition(in, source, nullptr, &dataStart, nullptr);
            RawSourceFile file(source);
            // Raw data isn't decoded on the way, so its CRC and sizes can't be computed here and
            // are taken from the source entry.
            out.CopyRawEntry(header, src.crc, src.uncompressedSize, file, dataStart, src.compressedSize);
        } else {
            EXPECT_EQ(unzOpenCurrentFile(in), UNZ_OK);
            uint32_t crc = 0, size = 0;
            // The order is fixed: begin with the header, stream the data, then end with the CRC
            // and size, which are known when the last byte has been decompressed.
            out.BeginEntry(header);
            // The level is derived from the flags so that data and header agree: flags 2 give
            // level 9.
            RecompressCurrentEntry(
                in, c.method, CompressionLevelFromGpFlags(c.flags),
                [&](const void* data, size_t bytes) { out.WriteEntryData(data, bytes); }, crc, size, source, "src.bin");
            out.EndEntry(crc, size);
            // minizip compares the CRC at this point, so the result must be checked even though
            // the data has been read to its end.
            EXPECT_EQ(unzCloseCurrentFile(in), UNZ_OK);
        }
        // Without this the archive would still lack its central directory when unzip and Python
        // open it.
        out.Close();
    }
    EXPECT_EQ(UnzipTestExitCode(dest), 0) << c.label;
    std::vector<ZipEntryView> entries = ReadZipWithPython(dest);
    EXPECT_EQ(entries.size(), 1u);
    return entries.at(0);
}

}  // namespace

// The two failures read differently: a missing file gives the system's error number and text, a
// file that isn't an archive has no such number to report.
TEST(ZipHolders, OpeningFailuresNameThePath) {
    ScopedTempDir dir;
    std::string missing = dir / "missing.zip";
    EXPECT_EQ(ErrorOf([&] { UnzFileHolder zip(missing); }),
              "Failed to open zip file \"" + missing + "\" (error 2: No such file or directory)");
    WriteFile(dir / "junk.zip", "this is not an archive at all, not even close to one");
    EXPECT_EQ(ErrorOf([&] { UnzFileHolder zip(dir / "junk.zip"); }),
              "Failed to open zip file \"" + (dir / "junk.zip") + "\" (not a zip archive)");
}

TEST(ZipHolders, WriterReplacesAFileButNotWhatALinkPointsTo) {
    ScopedTempDir dir;
    std::string path = dir / "out.zip";
    WriteFile(path, std::string(5000, 'x'));
    // Closing without entries leaves the 22-byte end record alone. The old 5000 bytes must be
    // gone, not merely overwritten at the front.
    ZipWriter(path).Close();
    EXPECT_EQ(stdext::file_size(path), 22u);
    EXPECT_TRUE(ReadZipWithPython(path).empty());

    WriteFile(dir / "elsewhere.txt", "not to be touched");
    ASSERT_EQ(symlink((dir / "elsewhere.txt").c_str(), (dir / "link.zip").c_str()), 0);
    // The writer refuses to follow a symbolic link in the last part of the path. Following it
    // would truncate a file somewhere else.
    EXPECT_EQ(ErrorOf([&] { ZipWriter writer(dir / "link.zip"); }),
              "Failed to create zip file \"" + (dir / "link.zip") + "\": Too many levels of symbolic links");
    EXPECT_EQ(ReadFile(dir / "elsewhere.txt"), "not to be touched");
}

// A moved-from holder must give up its handle, or both destructors would close it.
TEST(ZipHolders, MovedHoldersCloseOnceAndKeepThePath) {
    ScopedTempDir dir;
    MakeMinizipZip(dir / "a.zip", {MinizipEntryOf("x", "data")});
    UnzFileHolder first(dir / "a.zip");
    UnzFileHolder second(std::move(first));
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(second.path(), dir / "a.zip");
    // Moving back into the emptied holder covers assignment as well as construction, and the last
    // check proves that the handle is still open.
    first = std::move(second);
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(first.path(), dir / "a.zip");
    EXPECT_EQ(unzGoToFirstFile(first), UNZ_OK);
}

TEST(MinizipErrors, MessagesNameTheCodeTheOperationTheArchiveAndTheEntry) {
    // With an empty entry name the message leaves out the entry and names just the archive. A code
    // outside the known ones still appears as a number, with "unknown error".
    const struct {
        int result;
        const char* entry;
        std::string message;
    } cases[] = {
        {UNZ_CRCERROR, "a.txt",
         "Minizip error -105 (CRC-32 of the contents does not match) while reading entry \"a.txt\" of zip file "
         "\"/g/base.pk4\""},
        {UNZ_BADZIPFILE, "", "Minizip error -103 (not a valid zip archive) while reading zip file \"/g/base.pk4\""},
        {Z_DATA_ERROR, "b",
         "Minizip error -3 (the compressed data is corrupt) while reading entry \"b\" of zip file "
         "\"/g/base.pk4\""},
        {UNZ_ERRNO, "", "Minizip error -1 (a read from the file failed) while reading zip file \"/g/base.pk4\""},
        {-77, "", "Minizip error -77 (unknown error) while reading zip file \"/g/base.pk4\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ErrorOf([&] { CheckMinizip(c.result, "reading", "/g/base.pk4", c.entry); }), c.message);
        // Created after the first call, whose log line would otherwise be counted too. The second
        // call is made for its log line, so its exception is dropped.
        CapturingLogger capture;
        try {
            CheckMinizip(c.result, "reading", "/g/base.pk4", c.entry);
        } catch (const ErrorException&) {
        }
        ASSERT_EQ(capture.lines.size(), 1u);
        EXPECT_EQ(capture.lines[0].code, lcMinizipError);
    }
    EXPECT_EQ(ErrorOf([] { CheckMinizip(UNZ_OK, "reading", "/g/base.pk4"); }), "<no error>");
}

// In an archive without gaps an entry ends where the next header begins, so the positions form an
// unbroken chain from 0.
TEST(ZipPositions, ConsecutiveEntriesTouchAndMatchHeaders) {
    ScopedTempDir dir;
    std::string path = dir / "a.zip";
    MakeMinizipZip(path, {MinizipEntryOf("stored.txt", TEXT_DATA, 0), MinizipEntryOf("deflated.txt", TEXT_DATA, 8, 9),
                          MinizipEntryOf("empty", "", 0), MinizipEntryOf("dir/last.bin", BINARY_DATA)});
    std::vector<ZipEntryView> views = ReadZipWithPython(path);
    UnzFileHolder zip(path);
    ASSERT_EQ(unzGoToFirstFile(zip), UNZ_OK);
    uint32_t previousEnd = 0;
    for (const ZipEntryView& view : views) {
        // Starting at 1 shows that the function really writes its results: the first entry starts
        // at 0, which a zero initial value would hide.
        uint32_t start = 1, dataStart = 1, end = 1;
        unzGetCurrentFilePosition(zip, path, &start, &dataStart, &end);
        EXPECT_EQ(start, view.headerOffset) << view.name;
        EXPECT_EQ(start, previousEnd) << view.name;
        // With no extra field the data follows the name: for "stored.txt" at offset 0 that is 30 +
        // 10 = 40. For the empty entry, start and end of the data coincide.
        EXPECT_EQ(dataStart, start + 30 + view.name.size()) << view.name;
        EXPECT_EQ(end, dataStart + view.compressedSize) << view.name;
        uint32_t onlyEnd = 0;
        unzGetCurrentFilePosition(zip, path, nullptr, nullptr, &onlyEnd);
        EXPECT_EQ(onlyEnd, end);
        previousEnd = end;
        // Moves minizip along with the loop over Python's list, which works because both follow
        // the directory. After the last entry the end-of-list code is expected.
        int next = unzGoToNextFile(zip);
        EXPECT_TRUE(next == UNZ_OK || next == UNZ_END_OF_LIST_OF_FILE);
    }
    unz_global_info64 global;
    ASSERT_EQ(unzGetGlobalInfo64(zip, &global), UNZ_OK);
    EXPECT_EQ(global.number_entry, 4u);
}

TEST(ZipPositions, LocalExtraFieldIsCountedFromTheLocalHeader) {
    ScopedTempDir dir;
    std::string path = dir / "a.zip";
    MinizipEntry first = MinizipEntryOf("first", TEXT_DATA);
    // Nine bytes: a two-byte id, a two-byte size of 5 and five bytes of data. They put the data of
    // "first" at 30 + 5 + 9 = 44; leaving them out would place its end 9 bytes too early.
    first.extraLocal = std::string("\x55\x54\x05\x00\x01\x00\x00\x00\x00", 9);
    MakeMinizipZip(path, {first, MinizipEntryOf("second", BINARY_DATA)});
    std::vector<ZipEntryView> views = ReadZipWithPython(path);
    UnzFileHolder zip(path);
    ASSERT_EQ(unzGoToFirstFile(zip), UNZ_OK);
    uint32_t start = 1, end = 0;
    unzGetCurrentFilePosition(zip, path, &start, nullptr, &end);
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(end, views[1].headerOffset);
}

// The directory lists the entries in reverse, yet the index must be ordered by their offsets,
// since lookups go by offset.
TEST(ZipIndex, OutOfOrderDirectoryIsIndexedByOffset) {
    ScopedTempDir dir;
    std::string path = dir / "reversed.zip";
    MakePythonZip(path, {{"a.txt", "alpha", ""}, {"b.txt", TEXT_DATA, ""}, {"c.txt", "gamma", "'compress_type': 0"}},
                  [] {
                      PyZipOptions o;
                      o.reverseDirectory = true;
                      return o;
                  }());
    std::vector<ZipEntryView> views = ReadZipWithPython(path);
    ASSERT_EQ(views.size(), 3u);
    ASSERT_EQ(views[0].name, "c.txt");

    UnzFileIndexed index;
    index.Open(path);
    ASSERT_EQ(index.Entries().size(), 3u);
    EXPECT_TRUE(std::is_sorted(index.Entries().begin(), index.Entries().end()));
    for (const ZipEntryView& view : views) {
        // An end of start + 1 is enough to find the entry, so the start offset decides and the end
        // needn't match.
        index.LocateByByterange(view.headerOffset, view.headerOffset + 1);
        unz_file_info64 info;
        std::string name;
        ReadCurrentEntryInfo(index, path, info, name);
        EXPECT_EQ(name, view.name);
    }
    // Five bytes past a header is not a start, so there is no match and no rounding to the entry
    // around it. The end, 100, appears in the message.
    EXPECT_EQ(ErrorOf([&] { index.LocateByByterange(views[0].headerOffset + 5, 100); }),
              "Failed to find file at byterange [" + std::to_string(views[0].headerOffset + 5) +
                  "..100] in zip file \"" + path + "\"");
    index.Clear();
    EXPECT_TRUE(index.Entries().empty());
    // Clearing empties the index but keeps the path, so a late lookup fails with a message that
    // still names the archive.
    EXPECT_EQ(ErrorOf([&] { index.LocateByByterange(0, 1); }),
              "Failed to find file at byterange [0..1] in zip file \"" + path + "\"");
}

TEST(ZipIndex, LongNamesAreReadWhole) {
    ScopedTempDir dir;
    // 5004 characters, to catch a name cut off at the size of a fixed buffer.
    std::string longName = std::string(5000, 'n') + ".txt";
    MakeMinizipZip(dir / "a.zip", {MinizipEntryOf(longName, "x")});
    UnzFileHolder zip(dir / "a.zip");
    ASSERT_EQ(unzGoToFirstFile(zip), UNZ_OK);
    unz_file_info64 info;
    std::string name;
    ReadCurrentEntryInfo(zip, zip.path(), info, name);
    EXPECT_EQ(name, longName);
}

TEST(ZipCopy, CompressionLevelFromFlags) {
    // Bits 1 and 2 tell the level: 6 gives 1, 4 gives 2, 2 gives 9, and neither gives the default,
    // -1. The UTF-8 flag 0x800 is ignored, so 0x802 still gives 9, but any other bit tested here,
    // such as 8 or 1, makes the result -1.
    const struct {
        int flags;
        int level;
    } cases[] = {{6, 1}, {4, 2}, {2, 9}, {0, -1}, {8, -1}, {2 | 8, -1}, {1, -1}, {0x800 | 2, 9}, {0x800, -1}, {3, -1}};
    for (const auto& c : cases) EXPECT_EQ(CompressionLevelFromGpFlags(c.flags), c.level) << c.flags;
}

TEST(ZipCopy, RawCopyKeepsCompressedBytesAndTakesGivenHeaderValues) {
    ScopedTempDir dir;
    // Name, date and attributes differ from what the source was given, so a value carried over by
    // mistake would show.
    CopyCase c{"raw", TEXT_DATA, 8, 9, true, 2, 1, 0x81A40000u, 0x4A3B2C1Du};
    ZipEntryView source;
    ZipEntryView copied = CopyOne(dir, c, &source);
    EXPECT_EQ(copied.name, "copied/name.dat");
    EXPECT_EQ(copied.contents, TEXT_DATA);
    EXPECT_EQ(copied.crc, source.crc);
    EXPECT_EQ(copied.compressedSize, source.compressedSize);
    EXPECT_EQ(copied.uncompressedSize, source.uncompressedSize);
    // Compares the compressed bytes themselves; equal contents alone could also come from a
    // recompression.
    EXPECT_EQ(RawData(dir / "dest.zip", copied), RawData(dir / "source.zip", source));
    EXPECT_EQ(copied.flags, 2);
    EXPECT_EQ(copied.internalAttribs, 1);
    EXPECT_EQ(copied.externalAttribs, 0x81A40000u);
    EXPECT_EQ(copied.dosDate, 0x4A3B2C1Du);
    EXPECT_EQ(copied.madeBy, 0);
    EXPECT_EQ(copied.versionNeeded, 20);
    EXPECT_EQ(copied.extraLength, 0);
}

TEST(ZipCopy, HeaderValuesComeOutExactlyAsGiven) {
    // zlib takes TEXT_DATA for text and minizip would then force internal attributes 1; a DOS
    // date of 0 would be replaced by minizip's own computation.
    const CopyCase cases[] = {
        {"recompress text, attribs 0", TEXT_DATA, 8, -1, false, 0, 0, 0, 0x52A3634Bu},
        {"recompress text, attribs 1", TEXT_DATA, 8, -1, false, 0, 1, 0, 0x52A3634Bu},
        {"recompress binary, attribs 1", BINARY_DATA, 8, -1, false, 0, 1, 0, 0x52A3634Bu},
        {"recompress binary, attribs 0x8000", BINARY_DATA, 8, -1, false, 0, 0x8000, 0, 0x52A3634Bu},
        {"recompress flags 2", TEXT_DATA, 8, -1, false, 2, 0, 0, 0x52A3634Bu},
        {"recompress flags 4", TEXT_DATA, 8, -1, false, 4, 0, 0, 0x52A3634Bu},
        {"recompress flags 6", TEXT_DATA, 8, -1, false, 6, 0, 0, 0x52A3634Bu},
        {"recompress stored", TEXT_DATA, 0, 0, false, 0, 0, 0, 0x52A3634Bu},
        {"recompress date 0", TEXT_DATA, 8, -1, false, 0, 0, 0, 0},
        {"raw date 0", BINARY_DATA, 8, -1, true, 0, 0, 0, 0},
        {"raw date 1", BINARY_DATA, 8, -1, true, 0, 0, 0, 1},
        {"raw date all ones", BINARY_DATA, 8, -1, true, 0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {"raw stored text attribs 0", TEXT_DATA, 0, 0, true, 0, 0, 0x10, 0x52A3634Bu},
    };
    // The dates 0 and all ones aren't real dates. They must still come through, as the header is
    // data to be preserved and not to be interpreted.
    for (const CopyCase& c : cases) {
        ScopedTempDir dir;
        ZipEntryView copied = CopyOne(dir, c);
        EXPECT_EQ(copied.contents, c.data) << c.label;
        EXPECT_EQ(copied.method, c.method) << c.label;
        EXPECT_EQ(copied.flags, c.flags) << c.label;
        EXPECT_EQ(copied.internalAttribs, c.internalAttribs) << c.label;
        EXPECT_EQ(copied.externalAttribs, c.externalAttribs) << c.label;
        EXPECT_EQ(copied.dosDate, c.dosDate) << c.label;
    }
}

TEST(ZipCopy, RecompressionDetectsCorruptSource) {
    ScopedTempDir dir;
    std::string source = dir / "source.zip";
    MakeMinizipZip(source, {MinizipEntryOf("a.txt", TEXT_DATA, 0)});
    // The header takes 30 bytes and the name 5, so this is the eleventh byte of the contents. The
    // entry is stored, so nothing fails to decompress and the CRC is the one witness of the
    // damage.
    FlipByte(source, 30 + 5 + 10);
    UnzFileHolder in(source);
    ASSERT_EQ(unzGoToFirstFile(in), UNZ_OK);
    ASSERT_EQ(unzOpenCurrentFile(in), UNZ_OK);
    uint32_t crc = 0, size = 0;
    // Recompression itself reports nothing here and the output is thrown away. A caller that
    // ignores the result of closing the entry would keep damaged data.
    RecompressCurrentEntry(
        in, 0, 0, [](const void*, size_t) {}, crc, size, source, "a.txt");
    // minizip compares the CRC when the entry is closed.
    EXPECT_EQ(
        ErrorOf([&] { CheckMinizip(unzCloseCurrentFile(in), "reading", source, "a.txt"); }),
        "Minizip error -105 (CRC-32 of the contents does not match) while reading entry \"a.txt\" of zip file \"" +
            source + "\"");
}

TEST(ZipStructure, Zip64IsRecognisedFromTheLocator) {
    ScopedTempDir dir;
    PyZipOptions zip64;
    zip64.zip64 = true;
    MakePythonZip(dir / "zip64.zip", {{"a.txt", "alpha", ""}}, zip64);
    MakePythonZip(dir / "classic.zip", {{"a.txt", "alpha", ""}});
    EXPECT_TRUE(IsZip64File((dir / "zip64.zip").c_str()));
    EXPECT_FALSE(IsZip64File((dir / "classic.zip").c_str()));
    // A missing file and one too short for an end record answer false instead of throwing, so
    // false doesn't mean that the file is a readable archive.
    EXPECT_FALSE(IsZip64File((dir / "missing.zip").c_str()));
    WriteFile(dir / "tiny", "PK");
    EXPECT_FALSE(IsZip64File((dir / "tiny").c_str()));
}

// 65,535 is the most entries a classic archive counts; without a Zip64 locator it is no Zip64.
TEST(ZipStructure, FullClassicCountIsNoZip64) {
    // Zip64 archives put 65535 (0xFFFF) into the classic count as a marker, so the count alone
    // can't tell a full classic archive from a Zip64 one.
    ScopedTempDir dir;
    std::string path = dir / "many.zip";
    ZipWriter writer(path);
    ZipWriter::EntryHeader header;
    for (uint32_t i = 0; i < MAX_ZIP_ENTRIES; i++) {
        // One header object is reused with a new name per entry, "0" to "65534", so there are no
        // duplicates.
        header.name = std::to_string(i);
        writer.BeginEntry(header);
        // An entry without data: the CRC-32 of no bytes is 0, so both values are correct.
        writer.EndEntry(0, 0);
    }
    writer.Close();
    // The structure check returns one element per entry, and a wrong Zip64 verdict would surface
    // as an exception here.
    EXPECT_EQ(CheckZipStructure(path).size(), size_t(MAX_ZIP_ENTRIES));
}
