#include <gtest/gtest.h>

#include "ferry/base/FileUtils.h"
#include "ferry/base/Hash.h"
#include "ferry/base/StdFilesystem.h"
#include "ferry/manifest/Manifest.h"
#include "ferry/zip/ZipUtils.h"
#include "ferry/zip/minizip_extra.h"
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
const std::string BINARY_DATA = [] {
    std::string s;
    for (int i = 0; i < 5000; i++) s += char((i * 7) % 256 == 10 ? 0 : (i * 7) % 256 % 5);
    return s;
}();

// The compressed bytes of an entry, cut from the archive by what Python reports.
std::string RawData(const std::string& archive, const ZipEntryView& entry) {
    std::string bytes = ReadFile(archive);
    uint16_t nameLen =
        uint16_t(uint8_t(bytes[entry.headerOffset + 26]) | (uint8_t(bytes[entry.headerOffset + 27]) << 8));
    uint16_t extraLen =
        uint16_t(uint8_t(bytes[entry.headerOffset + 28]) | (uint8_t(bytes[entry.headerOffset + 29]) << 8));
    return bytes.substr(entry.headerOffset + 30 + nameLen + extraLen, entry.compressedSize);
}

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

// Copies `c` from a minizip-written source into a new archive and returns the new entry.
ZipEntryView CopyOne(const ScopedTempDir& dir, const CopyCase& c, ZipEntryView* sourceView = nullptr) {
    std::string source = dir / "source.zip";
    std::string dest = dir / "dest.zip";
    MakeMinizipZip(source, {MinizipEntryOf("src.bin", c.data, c.method, c.sourceLevel)});
    ZipEntryView src = ReadZipWithPython(source).at(0);
    if (sourceView)
        *sourceView = src;
    {
        UnzFileHolder in(source);
        ZipFileHolder out(dest);
        EXPECT_EQ(unzGoToFirstFile(in), UNZ_OK);
        minizipCopyFile(in, out, "copied/name.dat", c.method, c.flags, c.internalAttribs, c.externalAttribs, c.dosDate,
                        c.copyRaw, src.crc, src.uncompressedSize);
        out.Close();
    }
    EXPECT_EQ(UnzipTestExitCode(dest), 0) << c.label;
    std::vector<ZipEntryView> entries = ReadZipWithPython(dest);
    EXPECT_EQ(entries.size(), 1u);
    return entries.at(0);
}

}  // namespace

TEST(ZipHolders, OpeningFailuresNameThePath) {
    ScopedTempDir dir;
    std::string missing = dir / "missing.zip";
    EXPECT_EQ(ErrorOf([&] { UnzFileHolder zip(missing); }), "Failed to open zip file \"" + missing + "\"");
    std::string noDir = dir / "no/such/dir/out.zip";
    EXPECT_EQ(ErrorOf([&] { ZipFileHolder zip(noDir); }), "Failed to open zip file \"" + noDir + "\"");
    WriteFile(dir / "junk.zip", "this is not an archive at all, not even close to one");
    EXPECT_EQ(ErrorOf([&] { UnzFileHolder zip(dir / "junk.zip"); }),
              "Failed to open zip file \"" + (dir / "junk.zip") + "\"");
}

TEST(ZipHolders, WriterReplacesExistingFileByEmptyArchive) {
    ScopedTempDir dir;
    std::string path = dir / "out.zip";
    WriteFile(path, std::string(5000, 'x'));
    ZipFileHolder zip(path);
    zip.Close();
    EXPECT_TRUE(zip.empty());
    EXPECT_EQ(stdext::file_size(path), 22u);
    EXPECT_TRUE(ReadZipWithPython(path).empty());
}

TEST(ZipHolders, MovedHoldersCloseOnce) {
    ScopedTempDir dir;
    MakeMinizipZip(dir / "a.zip", {MinizipEntryOf("x", "data")});
    UnzFileHolder first(dir / "a.zip");
    UnzFileHolder second(std::move(first));
    EXPECT_TRUE(first.empty());
    first = std::move(second);
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(unzGoToFirstFile(first), UNZ_OK);

    ZipFileHolder writer(dir / "b.zip");
    ZipFileHolder other(std::move(writer));
    other.Close();
    EXPECT_EQ(stdext::file_size(dir / "b.zip"), 22u);
}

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
        uint32_t start = 1, dataStart = 1, end = 1;
        unzGetCurrentFilePosition(zip, &start, &dataStart, &end);
        EXPECT_EQ(start, view.headerOffset) << view.name;
        EXPECT_EQ(start, previousEnd) << view.name;
        EXPECT_EQ(dataStart, start + 30 + view.name.size()) << view.name;
        EXPECT_EQ(end, dataStart + view.compressedSize) << view.name;
        uint32_t onlyEnd = 0;
        unzGetCurrentFilePosition(zip, nullptr, nullptr, &onlyEnd);
        EXPECT_EQ(onlyEnd, end);
        previousEnd = end;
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
    first.extraLocal = std::string("\x55\x54\x05\x00\x01\x00\x00\x00\x00", 9);
    MakeMinizipZip(path, {first, MinizipEntryOf("second", BINARY_DATA)});
    std::vector<ZipEntryView> views = ReadZipWithPython(path);
    UnzFileHolder zip(path);
    ASSERT_EQ(unzGoToFirstFile(zip), UNZ_OK);
    uint32_t start = 1, end = 0;
    unzGetCurrentFilePosition(zip, &start, nullptr, &end);
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(end, views[1].headerOffset);
}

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
        index.LocateByByterange(view.headerOffset, view.headerOffset + 1);
        unz_file_info64 info;
        std::string name;
        ReadCurrentEntryInfo(index, info, name);
        EXPECT_EQ(name, view.name);
    }
    EXPECT_EQ(ErrorOf([&] { index.LocateByByterange(views[0].headerOffset + 5, 100); }),
              "Failed to find file at byterange [" + std::to_string(views[0].headerOffset + 5) + "..100]");
    index.Clear();
    EXPECT_TRUE(index.Entries().empty());
    EXPECT_EQ(ErrorOf([&] { index.LocateByByterange(0, 1); }), "Failed to find file at byterange [0..1]");
}

TEST(ZipIndex, LongNamesAreReadWhole) {
    ScopedTempDir dir;
    std::string longName = std::string(5000, 'n') + ".txt";
    MakeMinizipZip(dir / "a.zip", {MinizipEntryOf(longName, "x")});
    UnzFileHolder zip(dir / "a.zip");
    ASSERT_EQ(unzGoToFirstFile(zip), UNZ_OK);
    unz_file_info64 info;
    std::string name;
    ReadCurrentEntryInfo(zip, info, name);
    EXPECT_EQ(name, longName);
}

TEST(ZipCopy, CompressionLevelFromFlags) {
    const struct {
        int flags;
        int level;
    } cases[] = {{6, 1}, {4, 2}, {2, 9}, {0, -1}, {8, -1}, {2 | 8, -1}, {1, -1}, {0x800 | 2, -1}, {3, -1}};
    for (const auto& c : cases) EXPECT_EQ(CompressionLevelFromGpFlags(c.flags), c.level) << c.flags;
}

TEST(ZipCopy, RawCopyKeepsCompressedBytesAndTakesGivenHeaderValues) {
    ScopedTempDir dir;
    CopyCase c{"raw", TEXT_DATA, 8, 9, true, 2, 1, 0x81A40000u, 0x4A3B2C1Du};
    ZipEntryView source;
    ZipEntryView copied = CopyOne(dir, c, &source);
    EXPECT_EQ(copied.name, "copied/name.dat");
    EXPECT_EQ(copied.contents, TEXT_DATA);
    EXPECT_EQ(copied.crc, source.crc);
    EXPECT_EQ(copied.compressedSize, source.compressedSize);
    EXPECT_EQ(copied.uncompressedSize, source.uncompressedSize);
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
    FlipByte(source, 30 + 5 + 10);
    UnzFileHolder in(source);
    ZipFileHolder out(dir / "dest.zip");
    ASSERT_EQ(unzGoToFirstFile(in), UNZ_OK);
    EXPECT_EQ(ErrorOf([&] { minizipCopyFile(in, out, "a.txt", 0, 0, 0, 0, 1, false, 0, 0); }), "Minizip error -105");
}

// Raw copies write their data past minizip and correct the sizes in both headers on closing; every
// entry of a mixed archive must come out as it went in, for minizip's own coherency checks too.
TEST(ZipCopy, RawCopiesOfManyEntriesKeepEveryHeaderAndByte) {
    ScopedTempDir dir;
    const std::string source = dir / "source.zip", dest = dir / "dest.zip";
    MakeMinizipZip(
        source, {MinizipEntryOf("empty", ""), MinizipEntryOf("stored.bin", TEXT_DATA, 0),
                 MinizipEntryOf("deflated.txt", TEXT_DATA),
                 MinizipEntryOf("big.bin", std::string(300000, 'x') + TEXT_DATA, 0), MinizipEntryOf("last.txt", "z")});
    std::vector<ZipEntryView> before = ReadZipWithPython(source);
    {
        UnzFileHolder in(source);
        ZipFileHolder out(dest);
        int result = unzGoToFirstFile(in);
        for (const ZipEntryView& e : before) {
            ASSERT_EQ(result, UNZ_OK);
            minizipCopyFile(in, out, e.name.c_str(), e.method, e.flags, uint16_t(e.internalAttribs), e.externalAttribs,
                            e.dosDate, true, e.crc, e.uncompressedSize);
            result = unzGoToNextFile(in);
        }
        out.Close();
    }
    EXPECT_EQ(UnzipTestExitCode(dest), 0);
    std::vector<ZipEntryView> after = ReadZipWithPython(dest);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < before.size(); i++) {
        SCOPED_TRACE(before[i].name);
        EXPECT_EQ(after[i].compressedSize, before[i].compressedSize);
        EXPECT_EQ(after[i].crc, before[i].crc);
        EXPECT_EQ(after[i].contents, before[i].contents);
    }
    Manifest copied;
    copied.AppendLocalZip(dest, dir.path(), "");  // minizip checks each local header against the directory
    ASSERT_EQ(copied.size(), int(before.size()));
    for (size_t i = 0; i < before.size(); i++)
        EXPECT_EQ(copied[int(i)].compressedSize, before[i].compressedSize) << before[i].name;
}

TEST(ZipCopy, UnsupportedMethodIsAMinizipError) {
    ScopedTempDir dir;
    MakeMinizipZip(dir / "source.zip", {MinizipEntryOf("a.txt", TEXT_DATA, 0)});
    UnzFileHolder in(dir / "source.zip");
    ZipFileHolder out(dir / "dest.zip");
    ASSERT_EQ(unzGoToFirstFile(in), UNZ_OK);
    EXPECT_EQ(ErrorOf([&] { minizipCopyFile(in, out, "a.txt", 12, 0, 0, 0, 1, true, 0, 0); }), "Minizip error -102");
}

TEST(ZipLimits, ArchiveSizeLimitRefusesTheWrite) {
    ScopedTempDir dir;
    std::string source = dir / "source.zip";
    MakeMinizipZip(source, {MinizipEntryOf("big.bin", std::string(200000, 'q'), 0)});
    std::string dest = dir / "dest.zip";
    for (bool raw : {true, false}) {
        UnzFileHolder in(source);
        ZipFileHolder out(dest, 100000);
        ASSERT_EQ(unzGoToFirstFile(in), UNZ_OK);
        EXPECT_EQ(ErrorOf([&] { minizipCopyFile(in, out, "big.bin", 0, 0, 0, 0, 1, raw, 0, 200000); }),
                  "Zip file " + dest + " would grow past 100000 bytes (not supported)");
        EXPECT_EQ(ErrorOf([&] { out.Close(); }), "Zip file " + dest + " would grow past 100000 bytes (not supported)");
    }
}

TEST(ZipLimits, ArchiveSizeLimitCoversTheCentralDirectory) {
    ScopedTempDir dir;
    std::string source = dir / "source.zip";
    MakeMinizipZip(source, {MinizipEntryOf("f.bin", std::string(1000, 'q'), 0)});
    std::string dest = dir / "dest.zip";
    UnzFileHolder in(source);
    // The entry itself fits; its central header and the end record do not.
    ZipFileHolder out(dest, 1000 + 30 + 5 + 10);
    ASSERT_EQ(unzGoToFirstFile(in), UNZ_OK);
    minizipCopyFile(in, out, "f.bin", 0, 0, 0, 0, 1, true, 0, 1000);
    EXPECT_EQ(ErrorOf([&] { out.Close(); }), "Zip file " + dest + " would grow past 1045 bytes (not supported)");
}

TEST(ZipLimits, MoreEntriesThanAClassicZipHoldsAreRefused) {
    ScopedTempDir dir;
    std::string source = dir / "source.zip";
    MakeMinizipZip(source, {MinizipEntryOf("f", "", 0)});
    std::string dest = dir / "many.zip";
    UnzFileHolder in(source);
    ASSERT_EQ(unzGoToFirstFile(in), UNZ_OK);
    ZipFileHolder out(dest);
    for (uint32_t i = 0; i < MAX_ZIP_ENTRIES; i++)
        minizipCopyFile(in, out, std::to_string(i).c_str(), 0, 0, 0, 0, 1, true, 0, 0);
    EXPECT_EQ(ErrorOf([&] { minizipCopyFile(in, out, "one too many", 0, 0, 0, 0, 1, true, 0, 0); }),
              "Zip file " + dest + " would have more than 65535 entries (not supported)");
    out.Close();
    EXPECT_EQ(UnzipTestExitCode(dest), 0);
    UnzFileHolder check(dest);
    unz_global_info64 info;
    ASSERT_EQ(unzGetGlobalInfo64(check, &info), UNZ_OK);
    EXPECT_EQ(info.number_entry, 65535u);
}

TEST(MinizipExtra, ForcedDataTypeDecidesTheTextAttribute) {
    const struct {
        std::string data;
        int dataType;
        uint16_t openedWith;
        int expected;
    } cases[] = {
        {TEXT_DATA, 0, 0, 0},  // zlib's text guess is overridden
        {TEXT_DATA, 2, 0x8000, 0x8000}, {BINARY_DATA, 1, 0, 1},
        {BINARY_DATA, 1, 0x8000, 1},    {TEXT_DATA, -1, 0, 1},  // not forced: minizip's own guess
    };
    for (const auto& c : cases) {
        ScopedTempDir dir;
        std::string path = dir / "a.zip";
        {
            ZipFileHolder zip(path);
            ASSERT_EQ(zipOpenNewEntry(zip, "one", 1, c.openedWith, 0, 8, -1, false), ZIP_OK);
            if (c.dataType >= 0) {
                EXPECT_EQ(zipForceDataType(zip, c.dataType), ZIP_OK);
            }
            ASSERT_EQ(zipWriteInFileInZip(zip, c.data.data(), unsigned(c.data.size())), ZIP_OK);
            ASSERT_EQ(zipCloseEntry(zip), ZIP_OK);
            EXPECT_EQ(zipForceDataType(zip, 1), ZIP_PARAMERROR);
            ASSERT_EQ(zipOpenNewEntry(zip, "two", 1, 0, 0, 0, 0, false), ZIP_OK);
            ASSERT_EQ(zipCloseEntry(zip), ZIP_OK);
            zip.Close();
        }
        std::vector<ZipEntryView> views = ReadZipWithPython(path);
        ASSERT_EQ(views.size(), 2u);
        EXPECT_EQ(views[0].internalAttribs, c.expected) << c.dataType << " " << c.openedWith;
        EXPECT_EQ(views[0].contents, c.data);
        EXPECT_EQ(views[1].internalAttribs, 0);
    }
    EXPECT_EQ(zipForceDataType(nullptr, 1), ZIP_PARAMERROR);
}

TEST(MinizipExtra, RawCopyRefusesMissingPieces) {
    ScopedTempDir dir;
    MakeMinizipZip(dir / "source.zip", {MinizipEntryOf("a", TEXT_DATA)});
    UnzFileHolder in(dir / "source.zip");
    ZipFileHolder out(dir / "dest.zip");
    char buffer[16];
    ASSERT_EQ(unzGoToFirstFile(in), UNZ_OK);
    EXPECT_EQ(minizipCopyDataRaw(in, out, nullptr, 16), UNZ_PARAMERROR);
    EXPECT_EQ(minizipCopyDataRaw(nullptr, out, buffer, 16), UNZ_PARAMERROR);
    ASSERT_EQ(unzOpenCurrentFile2(in, nullptr, nullptr, 1), UNZ_OK);
    EXPECT_EQ(minizipCopyDataRaw(in, out, buffer, 16), UNZ_PARAMERROR);  // no entry open in dest
    ASSERT_EQ(zipOpenNewEntry(out, "a", 1, 0, 0, 8, -1, false), ZIP_OK);
    EXPECT_EQ(minizipCopyDataRaw(in, out, buffer, 16), UNZ_PARAMERROR);  // dest entry not raw
    ASSERT_EQ(zipCloseEntry(out), ZIP_OK);
    unzCloseCurrentFile(in);
    // Source entry not open.
    ASSERT_EQ(zipOpenNewEntry(out, "b", 1, 0, 0, 8, -1, true), ZIP_OK);
    EXPECT_EQ(minizipCopyDataRaw(in, out, buffer, 16), UNZ_PARAMERROR);
}

TEST(MinizipExtra, RawCopyInSmallChunksKeepsEveryByte) {
    ScopedTempDir dir;
    MakeMinizipZip(dir / "source.zip", {MinizipEntryOf("a", TEXT_DATA, 8, 9)});
    ZipEntryView source = ReadZipWithPython(dir / "source.zip").at(0);
    {
        UnzFileHolder in(dir / "source.zip");
        ZipFileHolder out(dir / "dest.zip");
        ASSERT_EQ(unzGoToFirstFile(in), UNZ_OK);
        ASSERT_EQ(unzOpenCurrentFile2(in, nullptr, nullptr, 1), UNZ_OK);
        ASSERT_EQ(zipOpenNewEntry(out, "a", 1, 0, 0, 8, 9, true), ZIP_OK);
        char buffer[7];
        EXPECT_EQ(minizipCopyDataRaw(in, out, buffer, sizeof(buffer)), UNZ_OK);
        ASSERT_EQ(zipCloseEntryRaw(out, source.uncompressedSize, source.crc), ZIP_OK);
        EXPECT_EQ(unzCloseCurrentFile(in), UNZ_OK);
        out.Close();
    }
    ZipEntryView copied = ReadZipWithPython(dir / "dest.zip").at(0);
    EXPECT_EQ(copied.compressedSize, source.compressedSize);
    EXPECT_EQ(copied.contents, TEXT_DATA);
}

TEST(MinizipExtra, RawCopyAfterAPartialReadCopiesOnlyTheRest) {
    ScopedTempDir dir;
    MakeMinizipZip(dir / "source.zip", {MinizipEntryOf("skipped", "0123456789"), MinizipEntryOf("a", TEXT_DATA, 0)});
    UnzFileHolder in(dir / "source.zip");
    ZipFileHolder out(dir / "dest.zip");
    ASSERT_EQ(unzGoToFirstFile(in), UNZ_OK);
    ASSERT_EQ(unzGoToNextFile(in), UNZ_OK);
    ASSERT_EQ(unzOpenCurrentFile2(in, nullptr, nullptr, 1), UNZ_OK);
    char head[5];
    ASSERT_EQ(unzReadCurrentFile(in, head, sizeof(head)), int(sizeof(head)));
    ASSERT_EQ(zipOpenNewEntry(out, "a", 1, 0, 0, 0, 0, true), ZIP_OK);
    char buffer[64];
    EXPECT_EQ(minizipCopyDataRaw(in, out, buffer, sizeof(buffer)), UNZ_OK);
    const std::string rest = TEXT_DATA.substr(sizeof(head));
    ASSERT_EQ(
        zipCloseEntryRaw(out, uint32_t(rest.size()), uint32_t(crc32(0, (const Bytef*)rest.data(), uInt(rest.size())))),
        ZIP_OK);
    unzCloseCurrentFile(in);
    out.Close();
    EXPECT_EQ(ReadZipWithPython(dir / "dest.zip").at(0).contents, rest);
}

TEST(MinizipExtra, Zip64IsRecognisedFromTheLocator) {
    ScopedTempDir dir;
    PyZipOptions zip64;
    zip64.zip64 = true;
    MakePythonZip(dir / "zip64.zip", {{"a.txt", "alpha", ""}}, zip64);
    MakePythonZip(dir / "classic.zip", {{"a.txt", "alpha", ""}});
    EXPECT_TRUE(IsZip64File((dir / "zip64.zip").c_str()));
    EXPECT_FALSE(IsZip64File((dir / "classic.zip").c_str()));
    EXPECT_FALSE(IsZip64File((dir / "missing.zip").c_str()));
    WriteFile(dir / "tiny", "PK");
    EXPECT_FALSE(IsZip64File((dir / "tiny").c_str()));

    UnzFileHolder classic(dir / "classic.zip");
    EXPECT_EQ(unzIsZip64(classic), 0);
    EXPECT_EQ(unzIsZip64(nullptr), 0);
    try {
        UnzFileHolder wide(dir / "zip64.zip");
        EXPECT_NE(unzIsZip64(wide), 0);
    } catch (const ErrorException&) {
        // minizip may refuse to open it at all, which callers report as Zip64 from the file.
    }
}
