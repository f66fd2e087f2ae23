/*
 * Checks the two ways an archive is brought into the form the manifest analysis accepts: rewriting
 * a whole zip with minizipNormalize, and giving a bare run of local entries a central directory
 * with minizipAddCentralDirectory. The tests write archives with outside tools or byte by byte,
 * run the function, then read the result back through Python, unzip and Manifest::AppendLocalZip,
 * so the code under test is not its own judge. Failure tests compare the exact message and also
 * that the files involved kept their bytes. The normalize command is run as a separate process for
 * its exit codes and output.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <regex>

#include "ferry/base/FileUtils.h"
#include "ferry/base/StdFilesystem.h"
#include "ferry/manifest/Manifest.h"
#include "ferry/zip/CentralDirectory.h"
#include "ferry/zip/Normalize.h"
#include "support/TestSupport.h"
#include "support/ZipFixtures.h"

using namespace Ferry;
using namespace testing_support;

namespace {

// Repetitive text that deflates well, the counterpart of the pseudo-random BYTES below.
const std::string TEXT = [] {
    std::string s;
    for (int i = 0; i < 300; i++) s += "row " + std::to_string(i) + " of a text file\n";
    return s;
}();
// Fixed seed, so each run packs the same 4000 bytes. They hardly compress, which makes them a good
// payload for stored entries as well.
const std::string BYTES = [] {
    std::string s;
    uint32_t x = 12345;
    for (int i = 0; i < 4000; i++) {
        x = x * 1103515245u + 12345u;
        s += char(x >> 24);
    }
    return s;
}();

// Records of an archive, or the analysis error.
std::string Analyse(const std::string& dir, const std::string& path, Manifest& manifest) {
    // ErrorOf gives the message of what was thrown, or "<no error>", so success and refusal can
    // both be compared as strings. The records land in the caller's manifest.
    return ErrorOf([&] { manifest.AppendLocalZip(path, dir, "pkg"); });
}

// Keyed by file name, so the order of the records does not matter to a comparison. Of two records
// with the same name only the last would remain.
std::map<std::string, std::string> ContentsHashes(const Manifest& manifest) {
    std::map<std::string, std::string> result;
    for (int i = 0; i < manifest.size(); i++) result[manifest[i].filename] = manifest[i].contentsHash.Hex();
    return result;
}

// Keeps order and duplicates, since the tests check both.
std::vector<std::string> Names(const std::vector<ZipEntryView>& views) {
    std::vector<std::string> names;
    for (const ZipEntryView& v : views) names.push_back(v.name);
    return names;
}

// The bytes from the local header up to, but not including, `end`. Both are offsets into the
// archive file, so `end` is a position and not a length.
std::string LocalEntryBytes(const std::string& archive, const ZipEntryView& view, uint32_t end) {
    return ReadFile(archive).substr(view.headerOffset, end - view.headerOffset);
}

}  // namespace

// Archives as real zip tools write them: refused by the analysis, accepted once normalized,
// with the contents the tool was given.
TEST(Normalize, ArchivesOfOtherToolsAnalyseAfterNormalization) {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"b.txt", TEXT}, {"sub/", ""}, {"sub/x.txt", "alpha\n"}, {"c.bin", BYTES}};
    // `error` is the analysis message without its " in zip file" ending, which the loop adds once
    // the path is known. `names` lists what must remain after normalization, in the order it must
    // have.
    struct Case {
        const char* label;
        std::function<void(const ScopedTempDir&, const std::string&)> make;
        std::string error;
        std::vector<std::string> names;
    };
    // Streamed output cannot go back to fill in sizes, so the writer puts them in a data
    // descriptor behind the data and sets flag bit 3.
    PyZipOptions streamed;
    streamed.streamed = true;
    // The third member holds Python attributes for the entry. External attribute 0x10 is the DOS
    // directory bit.
    const std::vector<PyZipEntry> pyEntries = {{"b.txt", TEXT, ""},
                                               {"sub/", "", "'external_attr': 0x10, 'compress_type': 0"},
                                               {"sub/x.txt", "alpha\n", "'compress_type': 0"},
                                               {"c.bin", BYTES, "'level': 9"}};
    const std::vector<std::string> all = {"b.txt", "c.bin", "sub/x.txt"};
    // The made-by number has the host system in its high byte and the zip version in its low byte:
    // 798 is 3 * 256 + 30, Unix and version 3.0, while 788 is 3 * 256 + 20, Unix and 2.0. The
    // error names the first entry the analysis meets, which is why the pipe case, packed with
    // c.bin first, reports c.bin.
    const Case cases[] = {
        {"Info-ZIP with directories and extra fields",
         [&](const ScopedTempDir& d, const std::string& p) { MakeInfoZip(d.path(), p, files, "-r"); },
         "File b.txt has made-by version 798 (not supported)", all},
        {"Info-ZIP without extra fields, maximum compression",
         [&](const ScopedTempDir& d, const std::string& p) {
             MakeInfoZip(d.path(), p, {{"b.txt", TEXT}, {"c.bin", BYTES}}, "-X -9 -D");
         },
         "File b.txt has made-by version 798 (not supported)",
         {"b.txt", "c.bin"}},
        {"Info-ZIP to a pipe (data descriptors)",
         [&](const ScopedTempDir& d, const std::string& p) {
             MakeInfoZip(d.path(), p, {{"c.bin", BYTES}, {"b.txt", TEXT}}, "", true);
         },
         "File c.bin has made-by version 798 (not supported)",
         {"b.txt", "c.bin"}},
        {"Python zipfile", [&](const ScopedTempDir&, const std::string& p) { MakePythonZip(p, pyEntries); },
         "File b.txt has made-by version 788 (not supported)", all},
        {"Python zipfile to a stream (data descriptors)",
         [&](const ScopedTempDir&, const std::string& p) { MakePythonZip(p, pyEntries, streamed); },
         "File b.txt has made-by version 788 (not supported)", all},
    };
    // The expected hashes come from Python, so a mistake in the manifest's own hashing cannot hide
    // by appearing on both sides.
    const std::map<std::string, std::string> expectedHashes = {{"b.txt", PythonBlake2sHex(TEXT)},
                                                               {"c.bin", PythonBlake2sHex(BYTES)},
                                                               {"sub/x.txt", PythonBlake2sHex("alpha\n")}};

    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScopedTempDir dir;
        std::string path = dir / "game.pk4";
        c.make(dir, path);
        // Has to be read now, as the normalization below overwrites the archive in place.
        std::vector<ZipEntryView> before = ReadZipWithPython(path);

        Manifest refused;
        EXPECT_EQ(Analyse(dir.path(), path, refused), c.error + " in zip file \"" + path + "\"");

        // A null output path means rewriting the source itself. The temporary archive beside it,
        // named with the __normalized__ prefix, must be gone afterwards.
        minizipNormalize(path.c_str(), nullptr);
        EXPECT_FALSE(stdext::exists(dir / "__normalized__game.pk4"));
        EXPECT_EQ(UnzipTestExitCode(path), 0);
        std::vector<ZipEntryView> after = ReadZipWithPython(path);
        EXPECT_EQ(Names(after), c.names);
        for (const ZipEntryView& v : after) {
            // Entries are matched by name because normalization reorders them. The assertion below
            // must come before `source` is dereferenced.
            auto source =
                std::find_if(before.begin(), before.end(), [&](const ZipEntryView& b) { return b.name == v.name; });
            ASSERT_NE(source, before.end());
            EXPECT_EQ(v.madeBy, 0) << v.name;
            EXPECT_EQ(v.versionNeeded, 20) << v.name;
            EXPECT_EQ(v.extraLength, 0) << v.name;
            // Bit 3 is cleared because the normalized entry no longer has a data descriptor; the
            // other flags carry over.
            EXPECT_EQ(v.flags, source->flags & ~8) << v.name;
            EXPECT_EQ(v.method, source->method) << v.name;
            EXPECT_EQ(v.crc, source->crc) << v.name;
            // Method, checksum and compressed size all stay, as expected when the packed data is
            // carried over and not deflated again.
            EXPECT_EQ(v.compressedSize, source->compressedSize) << v.name;
            EXPECT_EQ(v.internalAttribs, source->internalAttribs) << v.name;
            // Only the low byte, the DOS attributes, survives. A Unix mode sits in the upper half,
            // so 0x81A40000 would become 0.
            EXPECT_EQ(v.externalAttribs, source->externalAttribs & 0xFF) << v.name;
            EXPECT_EQ(v.dosDate, source->dosDate) << v.name;
        }

        // A fresh manifest, so nothing the refused attempt may have added can mix with these
        // records.
        Manifest accepted;
        ASSERT_EQ(Analyse(dir.path(), path, accepted), "<no error>");
        std::map<std::string, std::string> expected;
        for (const std::string& name : c.names) expected[name] = expectedHashes.at(name);
        EXPECT_EQ(ContentsHashes(accepted), expected);
    }
}

// The entries are already in name order and come from minizip, so normalization has nothing to
// change and must reproduce the file byte for byte. This is checked for a copy and then in place
// on that copy. The deflate levels 9 and 1 differ, so recompressing at one fixed level would show
// up.
TEST(Normalize, MinizipArchivesPassUnchanged) {
    ScopedTempDir dir;
    std::string path = dir / "a.zip";
    MakeMinizipZip(path, {MinizipEntryOf("a/one.txt", TEXT, 8, 9), MinizipEntryOf("a/two.bin", BYTES, 0),
                          MinizipEntryOf("b.txt", TEXT, 8, 1)});
    std::string original = ReadFile(path);
    Manifest manifest;
    ASSERT_EQ(Analyse(dir.path(), path, manifest), "<no error>");

    minizipNormalize(path.c_str(), (dir / "out.zip").c_str());
    EXPECT_EQ(ReadFile(path), original);
    EXPECT_EQ(ReadFile(dir / "out.zip"), original);
    minizipNormalize((dir / "out.zip").c_str(), nullptr);
    EXPECT_EQ(ReadFile(dir / "out.zip"), original);
}

// Directories are recognised in two ways: "a/" by its trailing slash and "dosdir" by attribute
// 0x10 alone. The file empty.txt shows that being empty is not enough to be dropped.
TEST(Normalize, DropsDirectoriesAndOrdersByName) {
    ScopedTempDir dir;
    std::string path = dir / "a.zip";
    MakePythonZip(path, {{"b.txt", "bee", ""},
                         {"a/", "", "'compress_type': 0"},
                         {"a/x.txt", "ex", ""},
                         {"dosdir", "", "'compress_type': 0, 'external_attr': 0x10"},
                         {"empty.txt", "", "'compress_type': 0"},
                         {"b.txt", "second bee", ""},
                         {"A.txt", "upper", ""}});
    minizipNormalize(path.c_str(), nullptr);
    std::vector<ZipEntryView> after = ReadZipWithPython(path);
    // The order is by byte value, so "A.txt" (0x41) comes before "a/x.txt" (0x61). Both entries
    // named b.txt are kept.
    EXPECT_EQ(Names(after), (std::vector<std::string>{"A.txt", "a/x.txt", "b.txt", "b.txt", "empty.txt"}));
    // Entries of equal name stay in their source order, which the sort has to preserve.
    EXPECT_EQ(after[2].contents, "bee");
    EXPECT_EQ(after[3].contents, "second bee");
    EXPECT_EQ(UnzipTestExitCode(path), 0);
}

TEST(Normalize, RefusedEntriesLeaveSourceAndDestinationAlone) {
    // The bad entry follows a good one in each case, so the refusal must also hold when an
    // acceptable entry comes first.
    MinizipEntry encrypted = MinizipEntryOf("odd.txt", "x"), flagged = MinizipEntryOf("odd.txt", "x");
    // Flag bit 0 marks an encrypted entry. The 0x10 below is a flag the analysis does not accept,
    // reported in decimal as 16.
    encrypted.flagBase = 1;
    flagged.flagBase = 0x10;
    struct Case {
        std::function<void(const std::string&)> make;
        std::string error;
    };
    const Case cases[] = {
        {[](const std::string& p) {
             MakePythonZip(p, {{"fine.txt", "fine", ""}, {"odd.txt", "x", "'internal_attr': 2"}});
         },
         "File odd.txt has internal attribs 2 (not supported) in zip file \"@\""},
        {[](const std::string& p) {
             MakePythonZip(p, {{"fine.txt", "fine", ""}, {"odd.txt", TEXT, "'compress_type': 12"}});
         },
         "Entry \"odd.txt\" of zip file \"@\" uses bzip2 compression (method 12), which is not supported"},
        {[&](const std::string& p) {
             MakeMinizipZip(p, {MinizipEntryOf("fine.txt", "fine"), encrypted});
         },
         "Entry \"odd.txt\" of zip file \"@\" is encrypted, which is not supported"},
        {[&](const std::string& p) {
             MakeMinizipZip(p, {MinizipEntryOf("fine.txt", "fine"), flagged});
         },
         "File odd.txt has flags 16 (not supported) in zip file \"@\""},
    };
    for (const Case& c : cases) {
        ScopedTempDir dir;
        std::string path = dir / "a.zip";
        std::string error = c.error;
        // Each message has one "@" standing for the archive path, which is known only now that the
        // temporary directory exists.
        error.replace(error.find('@'), 1, path);
        SCOPED_TRACE(error);
        c.make(path);
        std::string original = ReadFile(path);
        // An output file that already exists must survive a refusal, so it gets contents that
        // would show any write.
        WriteFile(dir / "out.zip", "keep me");
        EXPECT_EQ(ErrorOf([&] { minizipNormalize(path.c_str(), (dir / "out.zip").c_str()); }), error);
        EXPECT_EQ(ReadFile(path), original);
        EXPECT_EQ(ReadFile(dir / "out.zip"), "keep me");
        EXPECT_EQ(ErrorOf([&] { minizipNormalize(path.c_str(), nullptr); }), error);
        EXPECT_EQ(ReadFile(path), original);
        // Neither the in-place run nor the one with an output path may leave its temporary archive
        // behind.
        EXPECT_FALSE(stdext::exists(dir / "__normalized__a.zip"));
        EXPECT_FALSE(stdext::exists(dir / "__normalized__out.zip"));
    }
}

// The leftover is not a zip, so appending to it or refusing to overwrite it would break the
// result. A run that was cut off must not block the next one.
TEST(Normalize, LeftoverTemporaryArchiveIsReplaced) {
    ScopedTempDir dir;
    std::string path = dir / "a.zip";
    MakePythonZip(path, {{"x.txt", TEXT, ""}});
    WriteFile(dir / "__normalized__a.zip", "leftover of an interrupted run");
    minizipNormalize(path.c_str(), nullptr);
    EXPECT_FALSE(stdext::exists(dir / "__normalized__a.zip"));
    EXPECT_EQ(ReadZipWithPython(path).at(0).contents, TEXT);
}

// The file that cannot be opened reports the system's reason, while the one that opens but is no
// archive reports the missing end record and keeps its text.
TEST(Normalize, UnreadableSourcesFail) {
    ScopedTempDir dir;
    EXPECT_EQ(ErrorOf([&] { minizipNormalize((dir / "missing.zip").c_str(), nullptr); }),
              "Failed to open zip file \"" + (dir / "missing.zip") + "\": No such file or directory");
    WriteFile(dir / "text.zip", "plain text, no archive");
    EXPECT_EQ(
        ErrorOf([&] { minizipNormalize((dir / "text.zip").c_str(), nullptr); }),
        "Zip file \"" + (dir / "text.zip") + "\" is not a zip archive: it has no end of central directory record");
    EXPECT_EQ(ReadFile(dir / "text.zip"), "plain text, no archive");
}

TEST(NormalizeCommand, RewritesInPlaceOrIntoOut) {
    ScopedTempDir dir;
    MakeInfoZip(dir.path(), dir / "in.zip", {{"z.txt", TEXT}, {"a.txt", "a"}}, "");
    std::string original = ReadFile(dir / "in.zip");
    int exitCode = -1;
    std::string tool = FERRY_TOOL_PATH;
    RunCommand(tool + " normalize " + ShellQuote(dir / "in.zip") + " " + ShellQuote(dir / "out.zip") + " 2>&1",
               &exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(ReadFile(dir / "in.zip"), original);
    EXPECT_EQ(Names(ReadZipWithPython(dir / "out.zip")), (std::vector<std::string>{"a.txt", "z.txt"}));

    RunCommand(tool + " normalize " + ShellQuote(dir / "in.zip") + " 2>&1", &exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(ReadFile(dir / "in.zip"), ReadFile(dir / "out.zip"));
}

// Exit code 1 stands for a run that failed and 2 for a wrong command line.
TEST(NormalizeCommand, ReportsErrorsAndUsage) {
    ScopedTempDir dir;
    std::string tool = FERRY_TOOL_PATH;
    int exitCode = -1;
    std::string output = RunCommand(tool + " normalize " + ShellQuote(dir / "none.zip") + " 2>&1", &exitCode);
    EXPECT_EQ(exitCode, 1);
    EXPECT_EQ(output, "ERROR: Failed to open zip file \"" + (dir / "none.zip") + "\": No such file or directory\n");
    output = RunCommand(tool + " normalize 2>&1", &exitCode);
    EXPECT_EQ(exitCode, 2);
    // rfind with position 0 can match only at the start, so this tests a prefix and leaves the
    // rest of the help text free to change.
    EXPECT_EQ(output.rfind("ferry normalize: missing arguments\n\nUsage: ferry normalize ZIP [OUT]\n", 0), 0u);
    // Standard error is thrown away here, so the usage asked for by --help has to arrive on
    // standard output.
    output = RunCommand(tool + " normalize --help 2>/dev/null", &exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(output.rfind("Usage: ferry normalize ZIP [OUT]\n", 0), 0u);
}

// Entry 2, "skip", is left out, and the others are joined in the order 3, 0, 1, so offsets in the
// download differ from those in the source.
TEST(CentralDirectory, DownloadedEntriesBecomeAnArchive) {
    ScopedTempDir dir;
    std::string source = dir / "source.zip";
    MakeMinizipZip(source, {MinizipEntryOf("one.txt", TEXT, 8, 9), MinizipEntryOf("two.bin", BYTES, 0),
                            MinizipEntryOf("skip", "s"), MinizipEntryOf("three.txt", TEXT, 8, 1)});
    std::vector<ZipEntryView> views = ReadZipWithPython(source);
    Manifest original;
    original.AppendLocalZip(source, dir.path(), "");

    // What byte-range downloads of entries 0, 1 and 3 would leave behind, back to back.
    std::string download;
    std::vector<FileAttribInfo> attribs;
    for (int i : {3, 0, 1}) {
        // The offset is taken before the entry is appended, which makes it the position of that
        // entry's local header in the download. Attributes are matched to headers by this offset.
        // External values differ per entry, and only entry 0 has internal attribute 1, so a mix-up
        // would be noticed.
        attribs.push_back({uint32_t(download.size()), 0x81A40000u + uint32_t(i), uint16_t(i == 0 ? 1 : 0)});
        // views and original are indexed alike, which relies on Python and the manifest listing
        // the source's entries in the same order.
        download += LocalEntryBytes(source, views[size_t(i)], original[i].byterange[1]);
    }
    // Offset 7 lies inside the first local header and the next one at the very end of the data.
    // Neither may produce an entry or an error.
    attribs.push_back({7, 99, 1});                         // matches no header
    attribs.push_back({uint32_t(download.size()), 5, 1});  // nor this one
    WriteFile(dir / "download.zip", download);
    minizipAddCentralDirectory((dir / "download.zip").c_str(), attribs);

    EXPECT_EQ(UnzipTestExitCode(dir / "download.zip"), 0);
    std::vector<ZipEntryView> rebuilt = ReadZipWithPython(dir / "download.zip");
    // The entries keep the order they have in the file; unlike normalization, this step does not
    // sort.
    ASSERT_EQ(Names(rebuilt), (std::vector<std::string>{"three.txt", "one.txt", "two.bin"}));
    EXPECT_EQ(rebuilt[0].externalAttribs, 0x81A40003u);
    EXPECT_EQ(rebuilt[1].externalAttribs, 0x81A40000u);
    EXPECT_EQ(rebuilt[1].internalAttribs, 1);
    EXPECT_EQ(rebuilt[2].internalAttribs, 0);

    Manifest analysed;
    analysed.AppendLocalZip(dir / "download.zip", dir.path(), "");
    ASSERT_EQ(analysed.size(), 3);
    // Maps each rebuilt entry to its source record, in the order used to join the download.
    const int sourceIndex[] = {3, 0, 1};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(analysed[i].contentsHash, original[sourceIndex[i]].contentsHash);
        EXPECT_EQ(analysed[i].compressedHash, original[sourceIndex[i]].compressedHash);
        EXPECT_EQ(analysed[i].lastModTime, original[sourceIndex[i]].lastModTime);
        EXPECT_EQ(analysed[i].gpbitFlag, original[sourceIndex[i]].gpbitFlag);
    }
}

// With no attribute list at all the entry must still be listed, with zero attributes.
TEST(CentralDirectory, HeaderWithoutAttributesGetsZero) {
    ScopedTempDir dir;
    MakeMinizipZip(dir / "s.zip", {MinizipEntryOf("a", TEXT)});
    Manifest m;
    m.AppendLocalZip(dir / "s.zip", dir.path(), "");
    // The only entry starts at offset 0, so cutting at the end of its byte range leaves a local
    // entry with no central directory behind it.
    WriteFile(dir / "d.zip", ReadFile(dir / "s.zip").substr(0, m[0].byterange[1]));
    minizipAddCentralDirectory((dir / "d.zip").c_str(), {});
    std::vector<ZipEntryView> rebuilt = ReadZipWithPython(dir / "d.zip");
    ASSERT_EQ(rebuilt.size(), 1u);
    EXPECT_EQ(rebuilt[0].externalAttribs, 0u);
    EXPECT_EQ(rebuilt[0].internalAttribs, 0);
    EXPECT_EQ(rebuilt[0].contents, TEXT);
}

TEST(CentralDirectory, EmptyFileAndTrailingFragment) {
    ScopedTempDir dir;
    WriteFile(dir / "empty.zip", "");
    minizipAddCentralDirectory((dir / "empty.zip").c_str(), {});
    // An archive without entries is just the end of central directory record: the 4-byte signature
    // and 18 zero bytes, 22 in all.
    EXPECT_EQ(ReadFile(dir / "empty.zip"), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    EXPECT_TRUE(ReadZipWithPython(dir / "empty.zip").empty());

    MakeMinizipZip(dir / "s.zip", {MinizipEntryOf("a", "aaaa", 0)});
    Manifest m;
    m.AppendLocalZip(dir / "s.zip", dir.path(), "");
    std::string entry = ReadFile(dir / "s.zip").substr(0, m[0].byterange[1]);
    // The fragment is 10 bytes, too short for a 30-byte local header. It starts with a valid
    // signature, yet it must be neither listed nor reported.
    WriteFile(dir / "d.zip", entry + "PK\x03\x04 short");
    minizipAddCentralDirectory((dir / "d.zip").c_str(), {});
    std::string bytes = ReadFile(dir / "d.zip");
    // The fragment stays where it was, and the central directory is written after it.
    EXPECT_EQ(bytes.substr(entry.size(), 10), "PK\x03\x04 short");
    std::vector<ZipEntryView> rebuilt = ReadZipWithPython(dir / "d.zip");
    ASSERT_EQ(rebuilt.size(), 1u);
    EXPECT_EQ(rebuilt[0].contents, "aaaa");
}

TEST(CentralDirectory, BadInputLeavesTheFileAsItWas) {
    ScopedTempDir dir;
    MakeMinizipZip(dir / "s.zip", {MinizipEntryOf("name.txt", TEXT, 0)});
    Manifest m;
    m.AppendLocalZip(dir / "s.zip", dir.path(), "");
    const std::string entry = ReadFile(dir / "s.zip").substr(0, m[0].byterange[1]);
    std::string withExtra = entry;
    // Byte 28 is the low byte of the extra field length in a local header.
    withExtra[28] = 4;
    std::string path = dir / "d.zip";
    // The 40 letters "j" are more than a 30-byte header, so they are read as one and fail on the
    // signature, unlike the short fragment in the test above. Cutting at 34 leaves the header and
    // 4 of the 8 letters of name.txt, and dropping the last byte leaves the data one byte short.
    const struct {
        std::string contents;
        std::string error;
    } cases[] = {
        {entry + std::string(40, 'j'), "File " + path + " has no local header at offset " +
                                           std::to_string(entry.size()) +
                                           ": signature 0x6a6a6a6a instead of 0x04034b50"},
        {withExtra, "File " + path + " has an extra field of 4 bytes in entry name.txt at offset 0 (not supported)"},
        {entry.substr(0, 34), "File " + path + " ends inside the name of the entry at offset 0"},
        {entry.substr(0, entry.size() - 1), "File " + path + " ends inside the data of name.txt at offset 0"},
    };
    for (const auto& c : cases) {
        WriteFile(path, c.contents);
        EXPECT_EQ(ErrorOf([&] { minizipAddCentralDirectory(path.c_str(), {}); }), c.error);
        // The checks must finish before anything is appended, or a failed call would leave a
        // changed file.
        EXPECT_EQ(ReadFile(path), c.contents);
    }
    EXPECT_EQ(ErrorOf([&] { minizipAddCentralDirectory((dir / "none").c_str(), {}); }),
              "Failed to open file \"" + (dir / "none") + "\" (error 2: No such file or directory)");
}

TEST(CentralDirectory, MoreEntriesThanAClassicZipHoldsAreRefused) {
    ScopedTempDir dir;
    // A local header for an empty stored entry: version needed 20 and a name length of 1 at offset
    // 26. The explicit length 30 is required, as the string would otherwise end at its first zero
    // byte.
    std::string header(
        "PK\x03\x04\x14\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
        "\x00\x00\x01\x00\x00\x00",
        30);
    std::string contents;
    contents.reserve(31 * 65536);
    // Each entry takes 31 bytes, the header and a one-letter name. The names may all be equal,
    // since only the count matters here.
    for (int i = 0; i < 65536; i++) contents += header + "n";
    std::string path = dir / "many.zip";
    WriteFile(path, contents);
    EXPECT_EQ(ErrorOf([&] { minizipAddCentralDirectory(path.c_str(), {}); }),
              "Zip file " + path + " would have more than 65535 entries (not supported)");
    EXPECT_EQ(stdext::file_size(path), contents.size());

    // Dropping the first 31 bytes removes exactly one entry. The remaining 65535 are the most a
    // 16-bit entry count can express, so this must succeed.
    WriteFile(path, contents.substr(31));
    minizipAddCentralDirectory(path.c_str(), {});
    EXPECT_EQ(UnzipTestExitCode(path), 0);
}
