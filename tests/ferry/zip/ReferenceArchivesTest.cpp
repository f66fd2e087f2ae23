/*
 * Normalizes stored reference archives in place and compares the outcome with a table that names
 * either success or the exact refusal. The archives are copied into a temporary directory first,
 * because the call overwrites its source. After a success, Python's reading of the result is
 * compared with its reading of the original, and unzip and the manifest analysis must accept it
 * too; after a refusal the bytes must be unchanged. A second test looks at the flag that marks
 * names as UTF-8.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <filesystem>
#include "ferry/manifest/Manifest.h"
#include "ferry/zip/Normalize.h"
#include "support/TestSupport.h"
#include "support/ZipFixtures.h"

using namespace Ferry;
using namespace testing_support;

namespace {

// Ends in a slash because file names are appended to it directly.
const std::string DATA_DIR = std::string(TESTS_SOURCE_DIR) + "/data/zip/";
// Marks success in the table. It is compared as text with a std::string, and none of the error
// messages reads like this.
const char* const FAITHFUL = "faithful";

// What each reference archive (see data/zip/README.txt) comes to when normalized in place; "@"
// stands for the archive's path.
struct ReferenceCase {
    // Serves both as the name in the data directory and as the name of the working copy.
    const char* file;
    std::string outcome;
};

// After the archives that normalize come the refusals: encryption, compression methods, Zip64,
// nothing to keep, directory and local headers that disagree, unusable names and damaged data. In
// names, the doubled backslash is literal text: the message shows a NUL as the four characters
// \x00.
const ReferenceCase CASES[] = {
    {"infozip_dirs_extras.zip", FAITHFUL},
    {"infozip_streamed.zip", FAITHFUL},
    {"python_jar_utf8_flag.jar", FAITHFUL},
    {"hand_aes.zip", "Entry \"a.txt\" of zip file \"@\" is encrypted, which is not supported"},
    {"infozip_encrypted.zip", "Entry \"b.txt\" of zip file \"@\" is encrypted, which is not supported"},
    {"hand_deflate64.zip",
     "Entry \"a.txt\" of zip file \"@\" uses Deflate64 compression (method 9), which is not supported"},
    {"python_bzip2.zip",
     "Entry \"a.txt\" of zip file \"@\" uses bzip2 compression (method 12), which is not supported"},
    {"python_lzma.zip", "Entry \"a.txt\" of zip file \"@\" uses LZMA compression (method 14), which is not supported"},
    {"infozip_zip64_small.zip", "Zip64 is not supported! Zip file \"@\" has a Zip64 end record"},
    {"python_zip64_extra.zip",
     "Zip64 is not supported! Zip file \"@\" has Zip64 sizes in the local header of entry \"big.bin\""},
    {"hand_empty.zip", "Zip file \"@\" holds no files"},
    {"infozip_directories_only.zip", "Zip file \"@\" holds no files"},
    {"hand_count_too_small.zip",
     "Zip file \"@\" counts 1 entries in its end record, but its central directory holds more"},
    {"hand_name_differs.zip", "Entry \"b.txt\" of zip file \"@\" has the name \"a.txt\" in its local header"},
    {"hand_shared_local_header.zip",
     "Entry \"first.txt\" of zip file \"@\" shares its local header with entry \"first.txt\""},
    {"hand_overlapping.zip", "Entry \"inner.txt\" of zip file \"@\" overlaps the data of entry \"outer.bin\""},
    {"hand_nul_in_name.zip", "Entry \"a.txt\\x00hidden\" of zip file \"@\" has a NUL byte in its name"},
    {"python_newline_name.zip",
     "Entry \"b\\x0a[File other.zip||x]\" of zip file \"@\" has the control character 0x0a in its name"},
    {"hand_bad_crc.zip",
     "Minizip error -105 (CRC-32 of the contents does not match) while reading entry \"bad_crc.txt\" of zip file "
     "\"@\""},
    {"hand_broken_deflate.zip",
     "Minizip error -3 (the compressed data is corrupt) while reading entry \"broken.txt\" of zip file \"@\""},
};

// Works on its own copy and replaces the first "@"; a text without one comes back unchanged.
std::string WithPath(std::string text, const std::string& path) {
    size_t at = text.find('@');
    if (at != std::string::npos)
        text.replace(at, 1, path);
    return text;
}

// Name and contents of every file entry as Python reads them, in name order.
std::vector<std::pair<std::string, std::string>> FilesByName(const std::string& path) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const ZipEntryView& e : ReadZipWithPython(path))
        if (e.name.empty() || e.name.back() != '/')
            files.emplace_back(e.name, e.contents);
    // Sorting is stable and looks at the name alone, so duplicates keep their archive order, as
    // they do in a normalized archive. Both sides of the comparison can then be sorted the same
    // way.
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return files;
}

}  // namespace

// Every archive normalizes into one that Python, unzip and the analysis read with the same files,
// or is refused with the exact message and left as it was, with no temporary beside it.
TEST(ReferenceArchives, NormalizeFaithfullyOrRefuseLeavingTheOriginal) {
    // Lives through the whole loop so that the log lines of the expected refusals are collected
    // here.
    CapturingLogger quiet;
    for (const ReferenceCase& c : CASES) {
        SCOPED_TRACE(c.file);
        ScopedTempDir dir;
        std::string path = dir / c.file;
        std::string original = ReadFile(DATA_DIR + c.file);
        WriteFile(path, original);
        std::string error = ErrorOf([&] { minizipNormalize(path.c_str(), nullptr); });
        std::vector<std::string> left;
        // The listing must be taken before original.zip is written below, or that file would count
        // as a leftover.
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            left.push_back(entry.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{c.file});
        if (c.outcome != FAITHFUL) {
            EXPECT_EQ(error, WithPath(c.outcome, path));
            EXPECT_TRUE(ReadFile(path) == original);
            Manifest refused;
            // What can't be normalized must not get past the analysis either. Its wording may
            // differ, so any error will do.
            EXPECT_NE(ErrorOf([&] { refused.AppendLocalZip(path, dir.path(), ""); }), "<no error>");
            continue;
        }
        ASSERT_EQ(error, "<no error>");
        EXPECT_EQ(UnzipTestExitCode(path), 0);
        // Python reads the original from a copy, since the file at `path` has been rewritten by
        // now.
        WriteFile(dir / "original.zip", original);
        EXPECT_EQ(FilesByName(path), FilesByName(dir / "original.zip"));
        Manifest analysed;
        EXPECT_EQ(ErrorOf([&] { analysed.AppendLocalZip(path, dir.path(), ""); }), "<no error>");
        // One record per file: no directory was taken in and no file was lost.
        EXPECT_EQ(size_t(analysed.size()), FilesByName(path).size());
    }
}

// Java sets the UTF-8 flag on every entry: it goes where the name is plain ASCII and stays where
// the name needs it, and the analysis accepts it.
TEST(ReferenceArchives, Utf8FlagStaysOnlyOnNamesThatNeedIt) {
    CapturingLogger quiet;
    ScopedTempDir dir;
    std::string path = dir / "a.jar";
    WriteFile(path, ReadFile(DATA_DIR + "python_jar_utf8_flag.jar"));
    minizipNormalize(path.c_str(), nullptr);
    Manifest manifest;
    manifest.AppendLocalZip(path, dir.path(), "");
    // The order follows byte values: 'M' (0x4D), 'c' (0x63), 'p' (0x70).
    ASSERT_EQ(manifest.size(), 3);
    EXPECT_EQ(manifest[0].filename, "META-INF/MANIFEST.MF");
    EXPECT_EQ(manifest[0].gpbitFlag & 0x800, 0);
    EXPECT_EQ(manifest[1].filename, "caf\xc3\xa9/na\xc3\xafve.txt");
    // Bit 11 (0x800) declares the name to be UTF-8. The accented letters take two bytes each, so
    // without the flag a reader may take them for an old code page.
    EXPECT_EQ(manifest[1].gpbitFlag & 0x800, 0x800);
    EXPECT_EQ(manifest[2].filename, "plain.txt");
    // Compared as a whole, not masked: no other flag may remain on this entry either.
    EXPECT_EQ(manifest[2].gpbitFlag, 0);
}
