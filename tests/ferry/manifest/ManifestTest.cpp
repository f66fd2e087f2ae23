/*
 * Exercises the manifest, the list of records that describe single entries inside zip archives,
 * from its creation to its use. Records come either from analysing real archives, made by minizip
 * or Python and sometimes patched byte by byte, or from the Record helper, which needs no archive
 * at all. They are then written as INI sections, read back under a local or HTTP root and
 * compared, mostly as text. Further tests break one value of a valid section at a time and pin the
 * error and the records left behind. The rest cover storage: shared strings, changing the root,
 * filtering, ordering and iterators that outlive appends. KEYS, ValidSection and NUMERIC_KEYS
 * depend on the same key order and have to change together.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "ferry/manifest/IniZipped.h"
#include "ferry/manifest/Manifest.h"
#include "ferry/zip/ZipUtils.h"
#include "support/TestSupport.h"
#include "support/ZipFixtures.h"

using namespace Ferry;
using namespace testing_support;

namespace {

// Repetitive text that deflate shrinks well, so the compressed and the raw bytes of an entry
// clearly differ. The lambda runs once, when the constant is initialised.
const std::string TEXT = [] {
    std::string s;
    for (int i = 0; i < 200; i++) s += "line " + std::to_string(i) + " of a manifest test\n";
    return s;
}();

// Python's zipfile with made-by 0 and the given extra ZipInfo settings, one entry.
void MakePlainPythonZip(const std::string& path, const std::string& options, const PyZipOptions& zipOptions = {}) {
    // The options are pasted straight after the last setting of a Python dict, so a non-empty
    // string has to begin with a comma, as in ", 'extract_version': 45".
    MakePythonZip(path, {{"a.txt", TEXT, "'create_system': 0, 'create_version': 0" + options}}, zipOptions);
}

// Overwrites bytes of the first header with `signature`, at `offset` from it.
void PatchHeader(const std::string& path, const char* signature, size_t offset, const std::string& bytes) {
    // The replacement is as long as what it overwrites, so the file keeps its length and the
    // offsets stored in the archive stay valid. The search takes the first match, which is enough
    // for the archives with one entry used here.
    std::string data = ReadFile(path);
    size_t header = data.find(std::string(signature, 4));
    ASSERT_NE(header, std::string::npos);
    data.replace(header + offset, bytes.size(), bytes);
    WriteFile(path, data);
}
// Offsets used with the central header are 10 for the method, 16 for the CRC and 34 for the disk
// number. Values with a zero byte must come as a std::string of explicit length, or the literal
// would end at the zero.
void PatchCentralHeader(const std::string& path, size_t offset, const std::string& bytes) {
    PatchHeader(path, "PK\x01\x02", offset, bytes);
}
// In the local header the CRC lies at offset 14, two bytes earlier than in the central one, which
// has an additional version field in front.
void PatchLocalHeader(const std::string& path, size_t offset, const std::string& bytes) {
    PatchHeader(path, "PK\x03\x04", offset, bytes);
}

// Returns the text of the exception, or "<no error>" when the analysis succeeds. The record is
// filled in place, so a caller can set fields beforehand and inspect them afterwards.
std::string AnalyseFirstEntry(const std::string& path, FileMetainfo& record) {
    return ErrorOf([&] {
        UnzFileHolder zip(path.c_str());
        if (unzGoToFirstFile(zip) != UNZ_OK)
            throw std::runtime_error("no first entry");
        // The analysis works on the open archive, so the path is set by hand. The relative part
        // stays empty because these tests don't look at it.
        record.zipPath = PathAR{path, ""};
        AnalyzeCurrentFile(zip, record, true, true);
    });
}

bool IsAssertion(const std::string& message, const std::string& expression) {
    // Characters with a meaning in regular expressions get a backslash, so the expression is
    // matched literally. Without that, the parentheses in "PathAR::IsHttp(rootDir) == false" would
    // form a group and never match themselves. The source file and line number are left open.
    std::string escaped = std::regex_replace(expression, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    return std::regex_match(message, std::regex("Assertion " + escaped + " failed in .* on line [0-9]+"));
}

// Builds a complete record without any archive behind it. The large values, such as 4000000000 for
// the contents size, don't fit a signed 32-bit integer and so would expose signed formatting or
// parsing.
FileMetainfo Record(const std::string& zipRel, const std::string& name, uint32_t begin, uint32_t end) {
    FileMetainfo file;
    file.zipPath = PathAR::FromRel(zipRel, "/game");
    file.filename = name;
    file.location = FileLocation::Local;
    file.byterange[0] = begin;
    file.byterange[1] = end;
    file.package = "base";
    file.lastModTime = 0x52A3634B;
    file.compressionMethod = 8;
    file.gpbitFlag = 2;
    file.internalAttribs = 1;
    file.externalAttribs = 0x81A40000u;
    // The 30 is the fixed part of a local zip header, so a range of 100-200 gives 70. For the
    // range 0-0 the unsigned subtraction wraps around to 4294967266, which does no harm where the
    // record is nullified or its size is not looked at.
    file.compressedSize = end - begin - 30;
    file.contentsSize = 4000000000u;
    file.crc32 = 0xDEADBEEFu;
    // The contents hash comes from the entry name and the compressed hash from the archive path.
    // Records of one archive therefore differ in the first and agree in the second.
    file.contentsHash = Hasher().Update(name.data(), name.size()).Finalize();
    file.compressedHash = Hasher().Update(zipRel.data(), zipRel.size()).Finalize();
    return file;
}

// The order is part of the format: the writer emits the keys this way and the reader insists on
// it. NUMERIC_KEYS refers to these positions by number.
const char* const KEYS[] = {"contentsHash",   "compressedHash", "byterange",         "package",
                            "crc32",          "lastModTime",    "compressionMethod", "gpbitFlag",
                            "compressedSize", "contentsSize",   "internalAttribs",   "externalAttribs"};

// The twelve pairs of a valid section, for tests that then break one of them.
IniSect ValidSection() {
    IniSect sect;
    const std::string hash(64, 'a');
    // The values line up with KEYS by position. The compressed size of 70 fits the range 0-100
    // less a 30-byte header, so the section is consistent before a test breaks it.
    const char* values[] = {hash.c_str(), hash.c_str(), "0-100", "pkg", "1", "2", "8", "0", "70", "90", "0", "0"};
    for (int i = 0; i < 12; i++) sect.push_back({KEYS[i], values[i]});
    return sect;
}

}  // namespace

// Every refusal of the analysis, each made by the one trait it names; the Info-ZIP and Python
// archives of the normalization tests show made-by winning over everything else.
TEST(AnalyzeCurrentFile, RefusesEntriesItCannotCopyOrAddress) {
    // The '@' in an error stands for the path of the archive, which isn't known until the loop has
    // created the directory for that case.
    struct Case {
        const char* label;
        std::function<void(const std::string&)> make;
        std::string error;
    };
    // The entry is captured by value, so its flags and fields have to be set before this lambda is
    // called with it. Later changes would not reach the archive.
    auto minizip = [](MinizipEntry e) { return [e](const std::string& p) { MakeMinizipZip(p, {e}); }; };
    MinizipEntry encrypted = MinizipEntryOf("a.txt", TEXT), enhanced = MinizipEntryOf("a.txt", TEXT),
                 extra = MinizipEntryOf("a.txt", TEXT), comment = MinizipEntryOf("a.txt", TEXT);
    encrypted.flagBase = 1;
    enhanced.flagBase = 0x10;
    // An extra field is made of a two-byte id, a two-byte length and the data, here a length of 2
    // followed by "xy". The explicit size of 6 is needed because the length contains a zero byte.
    extra.extraGlobal = std::string("\x99\x99\x02\x00xy", 6);
    comment.comment = "said about it";
    PyZipOptions streamed;
    streamed.streamed = true;
    const std::string CRC_ERROR =
        "Minizip error -105 (CRC-32 of the contents does not match) while reading entry \"a.txt\" of zip file \"@\"";
    const Case cases[] = {
        {"made-by",
         [](const std::string& p) {
             // With no settings given, Python on Unix records system 3 and version 20, which read
             // as one number make 3 * 256 + 20 = 788.
             MakePythonZip(p, {{"a.txt", TEXT, ""}});
         },
         "File a.txt has made-by version 788 (not supported) in zip file \"@\""},
        {"version needed", [](const std::string& p) { MakePlainPythonZip(p, ", 'extract_version': 45"); },
         "File a.txt needs zip version 45 (not supported) in zip file \"@\""},
        {"data descriptor", [&](const std::string& p) { MakePlainPythonZip(p, "", streamed); },
         "File a.txt has data descriptor (not supported) in zip file \"@\""},
        {"encrypted", minizip(encrypted), "File a.txt is encrypted (not supported) in zip file \"@\""},
        {"enhanced deflation flag", minizip(enhanced), "File a.txt has flags 16 (not supported) in zip file \"@\""},
        {"bzip2 method",
         [](const std::string& p) {
             MakeMinizipZip(p, {MinizipEntryOf("a.txt", TEXT)});
             // Only the central header is changed, while the local one still says deflate. The
             // error names 12, so the method is judged by the central directory.
             PatchCentralHeader(p, 10, std::string("\x0c\x00", 2));
         },
         "File a.txt has compression 12 (not supported) in zip file \"@\""},
        {"extra field", minizip(extra), "File a.txt has extra field in header (not supported) in zip file \"@\""},
        {"comment", minizip(comment), "File a.txt has comment in header (not supported) in zip file \"@\""},
        {"disk number",
         [](const std::string& p) {
             MakeMinizipZip(p, {MinizipEntryOf("a.txt", TEXT)});
             PatchCentralHeader(p, 34, std::string("\x01\x00", 2));
         },
         "File a.txt has disk nonzero number (not supported) in zip file \"@\""},
        {"stored CRC does not match",
         [](const std::string& p) {
             // Both headers get the same wrong CRC. If only one were changed, minizip would notice
             // the disagreement when opening the entry, and the mismatch with the contents would
             // never be reached.
             MakeMinizipZip(p, {MinizipEntryOf("a.txt", TEXT)});
             PatchLocalHeader(p, 14, "\x01\x02\x03\x04");
             PatchCentralHeader(p, 16, "\x01\x02\x03\x04");
         },
         CRC_ERROR},
        {"stored entry's data does not match its CRC",
         [](const std::string& p) {
             // The 0 stores the entry uncompressed, which shows that the CRC is checked on this
             // path as well and not just after inflating.
             MakeMinizipZip(p, {MinizipEntryOf("a.txt", TEXT, 0)});
             PatchLocalHeader(p, 14, "\x01\x02\x03\x04");
             PatchCentralHeader(p, 16, "\x01\x02\x03\x04");
         },
         CRC_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new directory for each case keeps the archives apart, although they all have the same
        // name.
        ScopedTempDir dir;
        c.make(dir / "z.zip");
        FileMetainfo record;
        std::string expected = c.error;
        if (expected.find('@') != std::string::npos)
            expected.replace(expected.find('@'), 1, dir / "z.zip");
        EXPECT_EQ(AnalyseFirstEntry(dir / "z.zip", record), expected);
    }
}

TEST(AnalyzeCurrentFile, AcceptsWhatMinizipAndPlainPythonWrite) {
    ScopedTempDir dir;
    MinizipEntry best = MinizipEntryOf("best.txt", TEXT);
    // The highest deflate level is noted in the general purpose flag as bit value 2, so this entry
    // checks that a non-zero flag can still be accepted.
    best.level = 9;
    MakeMinizipZip(dir / "best.zip", {best});
    FileMetainfo record;
    // The package is not stored in a zip, so the analysis has to leave whatever the caller put
    // there.
    record.package = "kept";
    ASSERT_EQ(AnalyseFirstEntry(dir / "best.zip", record), "<no error>");
    EXPECT_EQ(record.gpbitFlag, 2);
    EXPECT_EQ(record.filename, "best.txt");
    EXPECT_EQ(record.package, "kept");
    EXPECT_EQ(record.contentsHash.Hex(), PythonBlake2sHex(TEXT));
    EXPECT_EQ(record.contentsSize, TEXT.size());

    MakePlainPythonZip(dir / "py.zip", ", 'compress_type': 0");
    // The record of the previous archive is reused on purpose: its method, hashes and sizes must
    // be overwritten by those of the new entry. For a stored entry the compressed bytes are the
    // contents, so both hashes and both sizes agree.
    ASSERT_EQ(AnalyseFirstEntry(dir / "py.zip", record), "<no error>");
    EXPECT_EQ(record.compressionMethod, 0);
    EXPECT_EQ(record.compressedHash, record.contentsHash);
    EXPECT_EQ(record.compressedSize, record.contentsSize);
}

TEST(AppendLocalZip, RecordsEveryEntryInDirectoryOrder) {
    ScopedTempDir dir;
    std::filesystem::create_directories(dir / "fms");
    const std::string zip = dir / "fms/m.pk4";
    // The names are not in alphabetical order, so a sort while appending would show up as a
    // mismatch in the loop below.
    MakeMinizipZip(zip, {MinizipEntryOf("z/last.txt", TEXT), MinizipEntryOf("stored.bin", "raw bytes", 0),
                         MinizipEntryOf("a.txt", "short")});
    Manifest manifest;
    manifest.AppendLocalZip(zip, dir.path(), "greyfen");

    // Python reads the same archive independently, so offsets, CRCs and contents are not compared
    // with the results of the code under test.
    std::vector<ZipEntryView> views = ReadZipWithPython(zip);
    ASSERT_EQ(manifest.size(), 3);
    for (int i = 0; i < 3; i++) {
        const FileMetainfo& f = manifest[i];
        SCOPED_TRACE(f.filename);
        EXPECT_EQ(f.filename, views[size_t(i)].name);
        EXPECT_EQ(f.zipPath->rel, "fms/m.pk4");
        EXPECT_EQ(f.zipPath->abs, zip);
        EXPECT_EQ(f.location, FileLocation::Local);
        EXPECT_EQ(f.package, "greyfen");
        EXPECT_EQ(f.byterange[0], views[size_t(i)].headerOffset);
        EXPECT_EQ(f.crc32, views[size_t(i)].crc);
        EXPECT_EQ(f.contentsHash.Hex(), PythonBlake2sHex(views[size_t(i)].contents));
        // A range runs from the start of an entry's local header up to the next header. The last
        // entry has no successor, so its end is not checked here.
        if (i + 1 < 3) {
            EXPECT_EQ(f.byterange[1], views[size_t(i) + 1].headerOffset);
        }
    }
    // Entry 1 is the stored one, with equal hashes, and entry 0 is deflated, with different ones.
    EXPECT_EQ(manifest[1].compressedHash, manifest[1].contentsHash);
    EXPECT_NE(manifest[0].compressedHash, manifest[0].contentsHash);
}

TEST(AppendLocalZip, RefusesWhatItCannotWalk) {
    ScopedTempDir dir;
    PyZipOptions zip64;
    zip64.zip64 = true;
    MakePlainPythonZip(dir / "big.zip", "", zip64);
    MakeMinizipZip(dir / "ok.zip", {MinizipEntryOf("a.txt", TEXT)});

    Manifest manifest;
    // The archive is refused as a whole because of its end record, before a single entry is added.
    EXPECT_EQ(ErrorOf([&] { manifest.AppendLocalZip(dir / "big.zip", dir.path(), ""); }),
              "Zip64 is not supported! Zip file \"" + (dir / "big.zip") + "\" has a Zip64 end record");
    // Archives can be appended only from a local root, so an HTTP root trips an assertion even
    // though the archive itself is fine.
    EXPECT_TRUE(IsAssertion(ErrorOf([&] { manifest.AppendLocalZip(dir / "ok.zip", "http://127.0.0.1/", ""); }),
                            "PathAR::IsHttp(rootDir) == false"));
    EXPECT_EQ(manifest.size(), 0);
}

TEST(ManifestIni, WritesTwelveKeysInOrderSortedByArchiveThenName) {
    Manifest manifest;
    manifest.AppendFile(Record("z.pk4", "b.txt", 100, 200));
    manifest.AppendFile(Record("fms/a.pk4", "y.txt", 0, 100));
    manifest.AppendFile(Record("z.pk4", "a.txt", 0, 100));
    // Nullify keeps the path, name and package but clears the rest, so the record is still written
    // and marks a file that is known but not available.
    FileMetainfo missing = Record("z.pk4", "gone.txt", 0, 0);
    missing.Nullify();
    manifest.AppendFile(missing);

    // The records went in unsorted, and the output is ordered by archive path first: "fms/a.pk4"
    // comes before "z.pk4", then a.txt before b.txt before gone.txt.
    IniData ini = manifest.WriteToIni();
    ASSERT_EQ(ini.size(), 4u);
    EXPECT_EQ(ini[0].first, "File fms/a.pk4||y.txt");
    EXPECT_EQ(ini[1].first, "File z.pk4||a.txt");
    EXPECT_EQ(ini[2].first, "File z.pk4||b.txt");
    EXPECT_EQ(ini[3].first, "File z.pk4||gone.txt");
    const IniSect& sect = ini[2].second;
    ASSERT_EQ(sect.size(), 12u);
    for (int i = 0; i < 12; i++) EXPECT_EQ(sect[size_t(i)].first, KEYS[i]);
    const FileMetainfo expected = Record("z.pk4", "b.txt", 100, 200);
    EXPECT_EQ(sect[0].second, expected.contentsHash.Hex());
    EXPECT_EQ(sect[1].second, expected.compressedHash.Hex());
    EXPECT_EQ(sect[2].second, "100-200");
    EXPECT_EQ(sect[3].second, "base");
    // Numbers are written as unsigned decimals, so 0xDEADBEEF appears as 3735928559 and not as a
    // negative number.
    EXPECT_EQ(sect[4].second, "3735928559");
    EXPECT_EQ(sect[5].second, "1386439499");
    EXPECT_EQ(sect[6].second, "8");
    EXPECT_EQ(sect[7].second, "2");
    EXPECT_EQ(sect[8].second, "70");
    EXPECT_EQ(sect[9].second, "4000000000");
    EXPECT_EQ(sect[10].second, "1");
    EXPECT_EQ(sect[11].second, "2175008768");
    // A range of 0-0 is what marks a missing file. Other empty ranges, such as 7-7, are refused on
    // reading.
    EXPECT_EQ(ini[3].second[2].second, "0-0");
    EXPECT_EQ(ini[3].second[0].second, std::string(64, '0'));

    // The same records appended in another order give the same text.
    Manifest reversed;
    for (int i = manifest.size() - 1; i >= 0; i--) reversed.AppendFile(manifest[i]);
    EXPECT_EQ(FormatIniText(reversed.WriteToIni()), FormatIniText(ini));
}

// Every number at the widest its field holds is written whole and reads back the same.
TEST(ManifestIni, WidestValuesAreWrittenInFull) {
    // The range is the highest one that is not empty, 4294967294 to 4294967295. The compressed
    // size that Record derives from it wraps around, but it is replaced below.
    FileMetainfo file = Record("fms/a.pk4", "deep/dir/name with spaces.txt", 4294967294u, 4294967295u);
    file.crc32 = 4294967295u;
    file.lastModTime = 4294967295u;
    file.compressionMethod = 65535;
    file.gpbitFlag = 65535;
    file.compressedSize = 4294967295u;
    file.contentsSize = 4294967295u;
    file.internalAttribs = 65535;
    file.externalAttribs = 4294967295u;
    Manifest manifest;
    manifest.AppendFile(file);

    const std::string max32 = "4294967295", max16 = "65535";
    const std::string expected =
        "[File fms/a.pk4||deep/dir/name with spaces.txt]\ncontentsHash=" + file.contentsHash.Hex() +
        "\ncompressedHash=" + file.compressedHash.Hex() + "\nbyterange=4294967294-" + max32 +
        "\npackage=base\ncrc32=" + max32 + "\nlastModTime=" + max32 + "\ncompressionMethod=" + max16 +
        "\ngpbitFlag=" + max16 + "\ncompressedSize=" + max32 + "\ncontentsSize=" + max32 +
        "\ninternalAttribs=" + max16 + "\nexternalAttribs=" + max32 + "\n\n";
    // The text is produced in two ways, directly and through IniData. Both must match the literal,
    // or files written by one path would differ from those of the other.
    EXPECT_EQ(manifest.WriteToIniText(), expected);
    EXPECT_EQ(FormatIniText(manifest.WriteToIni()), expected);

    Manifest read;
    read.ReadFromIni(ParseIniText(expected.data(), expected.size()), "/game");
    EXPECT_EQ(read.WriteToIniText(), expected);
}

TEST(ManifestIni, RoundTripRebuildsPathsAndLocationsFromTheRoot) {
    Manifest manifest;
    manifest.AppendFile(Record("z.pk4", "b.txt", 100, 200));
    manifest.AppendFile(Record("fms/a.pk4", "y.txt", 0, 100));
    FileMetainfo missing = Record("z.pk4", "gone.txt", 0, 0);
    missing.Nullify();
    manifest.AppendFile(missing);
    IniData ini = manifest.WriteToIni();

    struct Case {
        std::string root;
        FileLocation location;
        std::string firstAbs;
    };
    // The root alone decides the location, since the INI text stores neither a root nor a
    // location. An HTTP root makes the records Remote and a directory makes them Local.
    const Case cases[] = {{"/other/root", FileLocation::Local, "/other/root/fms/a.pk4"},
                          {"http://127.0.0.1:8080/v2", FileLocation::Remote, "http://127.0.0.1:8080/v2/fms/a.pk4"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root);
        Manifest read;
        read.ReadFromIni(ini, c.root);
        ASSERT_EQ(read.size(), 3);
        EXPECT_EQ(read[0].zipPath->abs, c.firstAbs);
        EXPECT_EQ(read[0].location, c.location);
        EXPECT_EQ(read[1].location, c.location);
        // The missing file stays Nowhere under either root, because its range of 0-0 outranks what
        // the root would imply.
        EXPECT_EQ(read[2].location, FileLocation::Nowhere);
        // Every stored field survives: writing again gives the same text.
        EXPECT_EQ(FormatIniText(read.WriteToIni()), FormatIniText(ini));
        const FileMetainfo original = Record("fms/a.pk4", "y.txt", 0, 100);
        // Neither record being less than the other means that they are equivalent. That holds
        // although the absolute paths differ, and for the HTTP root the locations too.
        EXPECT_FALSE(FileMetainfo::IsLess_ByZip(read[0], original));
        EXPECT_FALSE(FileMetainfo::IsLess_ByZip(original, read[0]));
    }
}

// The files are written and read a section at a time, in exactly the form of the INI layer,
// plain and checksummed, foreign sections skipped as by ReadFromIni.
TEST(ManifestIni, FilesAreTheIniFormWithoutAWholeIniInMemory) {
    ScopedTempDir dir;
    Manifest manifest;
    manifest.AppendFile(Record("z.pk4", "b.txt", 100, 200));
    manifest.AppendFile(Record("fms/a.pk4", "y.txt", 0, 100));
    FileMetainfo missing = Record("z.pk4", "gone.txt", 0, 0);
    missing.Nullify();
    manifest.AppendFile(missing);
    IniData ini = manifest.WriteToIni();
    // This section has no "File " prefix, so both ways of reading have to pass over it without
    // making a record. That leaves the three expected below.
    ini.push_back({"Version info", {{"note", "not a file"}}});
    EXPECT_EQ(manifest.WriteToIniText(), FormatIniText(manifest.WriteToIni()));

    // The last letter of the name picks the form, so the same steps run once on plain text and
    // once on a checksummed zip.
    for (const char* name : {"m.ini", "m.iniz"}) {
        SCOPED_TRACE(name);
        std::string path = dir / name;
        manifest.WriteToIniFile(path.c_str());
        EXPECT_EQ(FormatIniText(ReadIniFile(path.c_str())), FormatIniText(manifest.WriteToIni()));

        // Overwrites the file with the version that has the extra section, so that reading by
        // section and reading the whole INI start from identical input.
        WriteIniFile(path.c_str(), ini);
        Manifest streamed, whole;
        streamed.ReadFromIniFile(path.c_str(), "/root");
        whole.ReadFromIni(ReadIniFile(path.c_str()), "/root");
        ASSERT_EQ(streamed.size(), 3);
        EXPECT_EQ(FormatIniText(streamed.WriteToIni()), FormatIniText(whole.WriteToIni()));
        EXPECT_EQ(streamed[1].zipPath->abs, whole[1].zipPath->abs);
        EXPECT_EQ(streamed[2].location, FileLocation::Nowhere);
    }
}

TEST(ManifestIni, ReadingFailuresLeaveEarlierRecords) {
    struct Case {
        const char* label;
        // Receives the whole INI and damages its last section, the one for bad.pk4.
        std::function<void(IniData&)> breakIt;
        // Left empty where just the fact of a failure is checked and not its wording.
        std::string error;  // or the expression of an assertion
        bool assertion;
    };
    // The reference return type matters: without it the lambda would return a copy, and the edits
    // made through it would be lost.
    auto section = [](IniData& ini) -> IniSect& { return ini.back().second; };
    const Case cases[] = {
        {"no ||", [](IniData& ini) { ini.back().first = "File x.pk4"; },
         "Cannot split fullname into zip path and filename: x.pk4", false},
        {"third key is package", [&](IniData& ini) { section(ini).erase(section(ini).begin() + 2); },
         "Expected property byterange, got package", false},
        {"ends after crc32", [&](IniData& ini) { section(ini).resize(5); }, "No property while lastModTime expected",
         false},
        {"empty byte range", [&](IniData& ini) { section(ini)[2].second = "7-7"; },
         "Byterange 7-7 of bad.pk4||b.txt is empty or reversed", false},
        {"reversed byte range", [&](IniData& ini) { section(ini)[2].second = "9-7"; },
         "Byterange 9-7 of bad.pk4||b.txt is empty or reversed", false},
        {"no hyphen", [&](IniData& ini) { section(ini)[2].second = "12"; }, "Byterange 12 has no hyphen", false},
        {"short hash", [&](IniData& ini) { section(ini)[0].second = "abc"; }, "", false},
        {"parent directory", [](IniData& ini) { ini.back().first = "File base/../../x.pk4||a.txt"; },
         "Parent directory component in relative path base/../../x.pk4", false},
        {"absolute archive path", [](IniData& ini) { ini.back().first = "File /etc/x.pk4||a.txt"; }, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The first section is skipped as foreign, the second gives a valid record and the third
        // is the one to be broken. Reading thus has something to keep before it fails.
        IniData ini = {{"Settings", {{"version", "2"}}},
                       {"File ok.pk4||a.txt", ValidSection()},
                       {"File bad.pk4||b.txt", ValidSection()}};
        c.breakIt(ini);
        CapturingLogger quiet;
        Manifest manifest;
        std::string error = ErrorOf([&] { manifest.ReadFromIni(ini, "/game"); });
        if (c.assertion) {
            EXPECT_TRUE(IsAssertion(error, c.error)) << error;
        } else if (!c.error.empty()) {
            EXPECT_EQ(error, c.error);
        } else {
            EXPECT_NE(error, "<no error>");
        }
        // Reading is not undone on an error. The record completed before the failure remains, and
        // the broken one is not added, so a caller that catches the exception holds a partial
        // manifest.
        ASSERT_EQ(manifest.size(), 1);
        EXPECT_EQ(manifest[0].filename, "a.txt");
    }
}

// The numeric keys of a record, where they stand in its section, and the width of their field.
struct NumericKey {
    // Position in both KEYS and the section of ValidSection, so one number finds the key's name
    // and its value.
    size_t index;
    int bits;
    // Widens the field to 64 bits, so that fields of either width can be compared in the same way.
    std::function<uint64_t(const FileMetainfo&)> field;
};
const NumericKey NUMERIC_KEYS[] = {
    {4, 32, [](const FileMetainfo& f) { return f.crc32; }},
    {5, 32, [](const FileMetainfo& f) { return f.lastModTime; }},
    {6, 16, [](const FileMetainfo& f) { return f.compressionMethod; }},
    {7, 16, [](const FileMetainfo& f) { return f.gpbitFlag; }},
    {8, 32, [](const FileMetainfo& f) { return f.compressedSize; }},
    {9, 32, [](const FileMetainfo& f) { return f.contentsSize; }},
    {10, 16, [](const FileMetainfo& f) { return f.internalAttribs; }},
    {11, 32, [](const FileMetainfo& f) { return f.externalAttribs; }},
};

// The error of reading a manifest file of one record whose pair at `index` has `value`.
std::string ReadingErrorOf(const ScopedTempDir& dir, size_t index, const std::string& value) {
    IniData ini = {{"File ok.pk4||a.txt", ValidSection()}};
    ini[0].second[index].second = value;
    const std::string path = dir / "manifest.ini";
    WriteFile(path, FormatIniText(ini));
    CapturingLogger quiet;
    Manifest manifest;
    return ErrorOf([&] { manifest.ReadFromIniFile(path.c_str(), "/game"); });
}

TEST(ManifestIni, NumbersAreReadAsPlainDigitsUpToTheirFieldsWidth) {
    for (const NumericKey& key : NUMERIC_KEYS) {
        SCOPED_TRACE(KEYS[key.index]);
        // The shift is done in 64 bits because shifting a 32-bit one by 32 would be undefined. It
        // gives 65535 for 16 bits and 4294967295 for 32.
        const uint64_t max = (uint64_t(1) << key.bits) - 1;
        // The last text has more digits than the largest 64-bit number, yet it means 42. Leading
        // zeros are allowed, so a limit on the length of the text would be wrong.
        const std::pair<std::string, uint64_t> values[] = {
            {"0", 0}, {std::to_string(max), max}, {"0000000000000000000000042", 42}};
        for (const auto& [text, expected] : values) {
            IniData ini = {{"File ok.pk4||a.txt", ValidSection()}};
            ini[0].second[key.index].second = text;
            Manifest manifest;
            manifest.ReadFromIni(ini, "/game");
            ASSERT_EQ(manifest.size(), 1);
            EXPECT_EQ(key.field(manifest[0]), expected) << text;
        }
    }
}

// Cut to its field's width, a number would describe other bytes than the manifest's author meant
// ("compressedSize=4294967301" read as 5); read leniently, a sign or a blank would let two texts
// stand for one number.
TEST(ManifestIni, NumbersThatAreNotPlainDigitsOrDoNotFitAreRefusedNamingKeyValueAndFile) {
    ScopedTempDir dir;
    // The operator / binds tighter than +, so the path is joined first and then placed between the
    // quotes.
    const std::string in = " in [File ok.pk4||a.txt] of \"" + dir / "manifest.ini" + "\" ";
    const std::string notNumber = "is not a plain decimal number";
    for (const NumericKey& key : NUMERIC_KEYS) {
        const std::string name = KEYS[key.index];
        const std::string tooLarge = "does not fit " + std::to_string(key.bits) + " bits";
        // The smallest value that no longer fits: 65536 for 16 bits and 4294967296 for 32.
        const uint64_t past = uint64_t(1) << key.bits;
        // Cut to the field's width, the first three would pass as 0, 5 and 8, and the last of
        // these is the valid method number for deflate. 18446744073709551616 is 2^64, which would
        // wrap to 0 in a 64-bit accumulator, so the overflow has to be noticed while the digits
        // are read.
        const std::pair<std::string, std::string> cases[] = {
            {std::to_string(past), tooLarge},
            {std::to_string(past + 5), tooLarge},
            {std::to_string(past + 8), tooLarge},
            {"18446744073709551616", tooLarge},
            {"99999999999999999999999", tooLarge},
            {"", "is empty"},
            {"-1", notNumber},
            {"+7", notNumber},
            {" 5", notNumber},
            {"5 trailing", notNumber},
            {"0x10", notNumber},
            {"7.0", notNumber},
            {"none", notNumber},
        };
        for (const auto& [value, reason] : cases)
            EXPECT_EQ(ReadingErrorOf(dir, key.index, value), name + "=" + value + in + reason);
    }
}

TEST(ManifestIni, ByterangeEndsThatAreNotPlainDigitsOrDoNotFitAreRefused) {
    ScopedTempDir dir;
    const std::string in = " in [File ok.pk4||a.txt] of \"" + dir / "manifest.ini" + "\": its ";
    // Several of these would turn into the valid range 0-100 if the excess bits were dropped:
    // 4294967296-4294967396 in 32 bits, and 18446744073709551716, which is 2^64 + 100, in 64. The
    // text is split at the first hyphen, so "-5-100" has an empty start and "0-100-200" has the
    // end "100-200", which is no number.
    const std::pair<std::string, std::string> cases[] = {
        {"4294967296-4294967396", "start does not fit 32 bits"},
        {"0-4294967296", "end does not fit 32 bits"},
        {"0-18446744073709551716", "end does not fit 32 bits"},
        {"-5-100", "start is empty"},
        {"5-", "end is empty"},
        {"+0-100", "start is not a plain decimal number"},
        {"0-+100", "end is not a plain decimal number"},
        {"0- 100", "end is not a plain decimal number"},
        {"0-100-200", "end is not a plain decimal number"},
        {"0-100x", "end is not a plain decimal number"},
    };
    for (const auto& [value, reason] : cases)
        EXPECT_EQ(ReadingErrorOf(dir, 2, value), "byterange=" + value + in + reason);

    // The largest ends read as they are.
    IniData ini = {{"File ok.pk4||a.txt", ValidSection()}};
    // The upper limits themselves are accepted, with leading zeros as well, and a range of a
    // single byte is not empty.
    ini[0].second[2].second = "0004294967294-4294967295";
    Manifest manifest;
    manifest.ReadFromIni(ini, "/game");
    ASSERT_EQ(manifest.size(), 1);
    EXPECT_EQ(manifest[0].byterange[0], 4294967294u);
    EXPECT_EQ(manifest[0].byterange[1], 4294967295u);
}

// Records of one archive share its path and package instead of holding copies: a game's
// manifest has tens of thousands of entries in one archive.
TEST(Manifest, RecordsOfOneArchiveShareItsPathAndPackage) {
    Manifest written;
    // The archive a.pk4 comes up twice with another one in between. Writing sorts the records, so
    // its six come first and the three of fms/b.pk4 last.
    for (const char* zip : {"a.pk4", "fms/b.pk4", "a.pk4"})
        for (int i = 0; i < 3; i++) written.AppendFile(Record(zip, "f" + std::to_string(i), 0, 100));
    Manifest read;
    read.ReadFromIni(written.WriteToIni(), "/game");
    ASSERT_EQ(read.size(), 9);
    // Compares object identity and not text, since equal copies would look the same but cost the
    // memory that sharing is meant to save.
    auto expectShared = [](const Manifest& m) {
        std::map<std::string, const FileMetainfo*> firstOfArchive;
        for (int i = 0; i < m.size(); i++) {
            // A reference into the map, so the assignment below stores the first record of the
            // archive for the later ones. A new entry starts out as a null pointer.
            const FileMetainfo*& first = firstOfArchive[m[i].zipPath->rel];
            if (!first)
                first = &m[i];
            EXPECT_TRUE(m[i].zipPath.IsSameObject(first->zipPath)) << m[i].zipPath->rel;
            // The package is compared with the first record of the whole manifest, because it is
            // "base" in both archives and is shared across them.
            EXPECT_TRUE(m[i].package.IsSameObject(m[0].package));
        }
        EXPECT_EQ(firstOfArchive.size(), 2u);
    };
    expectShared(read);
    EXPECT_EQ(read[0].zipPath->abs, "/game/a.pk4");
    EXPECT_EQ(read[8].zipPath->abs, "/game/fms/b.pk4");
    // Changing the root gives every archive a new absolute path. The records must share that new
    // object too, instead of each getting its own.
    read.ReRoot("http://127.0.0.1:1/m");
    expectShared(read);
    EXPECT_EQ(read[8].zipPath->abs, "http://127.0.0.1:1/m/fms/b.pk4");
    EXPECT_EQ(FormatIniText(read.WriteToIni()), FormatIniText(written.WriteToIni()));
}

TEST(Manifest, ReRootFilterAndNullify) {
    Manifest manifest;
    FileMetainfo nowhere = Record("a.pk4", "n.txt", 0, 0);
    nowhere.location = FileLocation::Nowhere;
    FileMetainfo inPlace = Record("fms/b.pk4", "p.txt", 0, 100);
    inPlace.location = FileLocation::InPlace;
    manifest.AppendFile(nowhere);
    manifest.AppendFile(inPlace);

    // A Nowhere record stays as it is, since a new root doesn't make a missing file available. The
    // InPlace one becomes Local, so that distinction is lost.
    manifest.ReRoot("/new");
    EXPECT_EQ(manifest[0].location, FileLocation::Nowhere);
    EXPECT_EQ(manifest[1].location, FileLocation::Local);
    EXPECT_EQ(manifest[1].zipPath->abs, "/new/fms/b.pk4");
    manifest.ReRoot("http://127.0.0.1:1/m");
    EXPECT_EQ(manifest[1].location, FileLocation::Remote);
    EXPECT_EQ(manifest[1].zipPath->abs, "http://127.0.0.1:1/m/fms/b.pk4");

    // Filter returns a new manifest with the matching records. Here it drops the Nowhere one.
    Manifest only = manifest.Filter([](const FileMetainfo& f) { return f.location == FileLocation::Remote; });
    ASSERT_EQ(only.size(), 1);
    EXPECT_EQ(only[0].filename, "p.txt");

    FileMetainfo record = Record("c.pk4", "x.txt", 5, 100);
    // What identifies the record survives, namely its archive, name and package, while its
    // location, range, attributes, sizes and hashes are reset.
    record.Nullify();
    EXPECT_EQ(record.zipPath->rel, "c.pk4");
    EXPECT_EQ(record.filename, "x.txt");
    EXPECT_EQ(record.package, "base");
    EXPECT_EQ(record.location, FileLocation::Nowhere);
    EXPECT_EQ(record.byterange[0] + record.byterange[1], 0u);
    EXPECT_EQ(record.lastModTime + record.compressionMethod + record.gpbitFlag + record.internalAttribs +
                  record.externalAttribs + record.compressedSize + record.contentsSize + record.crc32,
              0u);
    HashDigest zero;
    zero.Clear();
    EXPECT_EQ(record.contentsHash, zero);
    EXPECT_EQ(record.compressedHash, zero);
}

TEST(Manifest, IsLessByZipIgnoresAbsolutePathAndLocation) {
    FileMetainfo a = Record("a.pk4", "x.txt", 0, 100);
    FileMetainfo b = a;
    // Only the absolute path changes and the relative one is kept, as if the same archive were
    // seen on another server.
    b.zipPath = PathAR{"http://127.0.0.1/elsewhere/a.pk4", a.zipPath->rel};
    b.location = FileLocation::Remote;
    EXPECT_FALSE(FileMetainfo::IsLess_ByZip(a, b));
    EXPECT_FALSE(FileMetainfo::IsLess_ByZip(b, a));
    // With path and name equal the byte range decides, and an end of 100 sorts before 101.
    b.byterange[1] = 101;
    EXPECT_TRUE(FileMetainfo::IsLess_ByZip(a, b));
    FileMetainfo c = Record("a.pk4", "w.txt", 500, 600);
    EXPECT_TRUE(FileMetainfo::IsLess_ByZip(c, a));  // the name decides before the byte range
}

TEST(ManifestIter, SurvivesAppendsAndChecksItsPosition) {
    Manifest manifest;
    manifest.AppendFile(Record("a.pk4", "first.txt", 0, 100));
    // Built from a pointer to a record but used after 3000 appends, when the storage may have
    // grown. The iterator must therefore find its record by position in the manifest and not keep
    // the pointer.
    ManifestIter iter(manifest, &manifest[0]);
    for (int i = 0; i < 3000; i++) manifest.AppendFile(Record("a.pk4", "more" + std::to_string(i), 0, 100));
    EXPECT_TRUE(bool(iter));
    EXPECT_EQ(iter->filename, "first.txt");
    // Turning a pointer back into an index has to work anywhere in the storage, not just near its
    // beginning.
    for (int index : {999, 1024, 2999}) EXPECT_EQ(ManifestIter(manifest, &manifest[index]).index(), index);

    // An iterator without a manifest, or made from a null pointer, is a valid empty one that tests
    // false. It does not trip the assertion.
    EXPECT_FALSE(bool(ManifestIter()));
    EXPECT_FALSE(bool(ManifestIter(manifest, static_cast<const FileMetainfo*>(nullptr))));
    // A copy has the same contents but lies outside the manifest's storage. Its address maps to no
    // index there, so it is refused although an equal record exists.
    FileMetainfo outside = manifest[0];
    EXPECT_TRUE(
        IsAssertion(ErrorOf([&] { ManifestIter bad(manifest, &outside); }), "_index >= 0 && _index < manifest.size()"));
}
