/*
 * Lays out a directory with leftovers of an interrupted update, runs DoClean and compares the
 * remaining files and the logged lines with what is expected. A table drives most of this:
 * CleanTest expands each row's markers into real archive bytes, writes the files, cleans and lists
 * the directory again. Two further tests cover the callback that says which archives are managed,
 * and a second run that must find nothing to do. The archives are made by Python on first use and
 * kept, since both sides of a comparison need the same bytes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ferry/update/Clean.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace {

using Files = std::map<std::string, std::string>;  // relative path -> contents

// Every .pk4 and .zip counts as managed, so that the rows show the name rules alone.
bool AnyArchive(const std::string& rel) {
    auto endsWith = [&rel](const std::string& suffix) {
        // The comparison of sizes is strict, so a file called just ".pk4" does not count as an
        // archive.
        return rel.size() > suffix.size() && rel.compare(rel.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    return endsWith(".pk4") || endsWith(".zip");
}

// A complete one-entry archive, as Python's zipfile writes it.
std::string SmallZip() {
    // Built once, on the first call. Python stamps the entry with the current time, so a second
    // build could differ, and the files before and after cleaning would no longer compare equal.
    static const std::string bytes = [] {
        ScopedTempDir dir;
        int status = -1;
        RunCommand(
            "python3 -c \"import zipfile; zipfile.ZipFile('" + (dir / "s.zip") + "', 'w').writestr('f.txt', 'hello')\"",
            &status);
        EXPECT_EQ(status, 0);
        return ReadFile(dir / "s.zip");
    }();
    return bytes;
}
// A zip cut off right after a stored entry that is itself a zip: its end is the inner zip's end
// record, so readers take it for a zip with bytes before it.
std::string CutOffAfterStoredZip() {
    static const std::string bytes = [] {
        ScopedTempDir dir;
        // ZipFile stores entries uncompressed by default, so the inner archive lies byte for byte
        // inside the outer one. The cut falls right behind it: the offset of its local header,
        // plus 30 fixed bytes, the name, the extra field and the data. The outer central directory
        // and end record are lost, and the inner end record becomes the end of the file.
        WriteFile(dir / "make.py",
                  "import io, sys, zipfile\n"
                  "inner = io.BytesIO()\n"
                  "with zipfile.ZipFile(inner, 'w') as z: z.writestr('in.txt', 'inner text')\n"
                  "outer = io.BytesIO()\n"
                  "with zipfile.ZipFile(outer, 'w') as z:\n"
                  "    z.writestr('a.txt', 'outer text ' * 10)\n"
                  "    z.writestr('inner.zip', inner.getvalue())\n"
                  "    i = z.getinfo('inner.zip')\n"
                  "end = i.header_offset + 30 + len(i.filename) + len(i.extra) + i.compress_size\n"
                  "open(sys.argv[1], 'wb').write(outer.getvalue()[:end])\n");
        int status = -1;
        RunCommand("python3 " + ShellQuote(dir / "make.py") + " " + ShellQuote(dir / "cut.pk4"), &status);
        EXPECT_EQ(status, 0);
        return ReadFile(dir / "cut.pk4");
    }();
    return bytes;
}
// A complete zip whose comment holds an end record's signature, as an old game zip renamed away
// whole may have.
std::string CommentedZip() {
    static const std::string bytes = [] {
        ScopedTempDir dir;
        // An end record has 22 bytes, the last two giving the length of the comment after it. The
        // first 22 bytes of this comment, 4 + 16 + 2, have that shape and announce 9 more bytes,
        // but only 8 follow. Whoever searches backwards for the signature meets this one before
        // the real end record.
        WriteFile(dir / "make.py",
                  "import sys, zipfile\n"
                  "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                  "    z.comment = b'PK\\x05\\x06' + bytes(16) + b'\\x09\\x00 comment'\n"
                  "    z.writestr('f.txt', 'x')\n");
        int status = -1;
        RunCommand("python3 " + ShellQuote(dir / "make.py") + " " + ShellQuote(dir / "c.zip"), &status);
        EXPECT_EQ(status, 0);
        return ReadFile(dir / "c.zip");
    }();
    return bytes;
}
// Like SMALL_ZIP below, these are markers for the table that Expand replaces by the real bytes. A
// row can use the same marker before and after, which then means the file must come through
// unchanged.
const std::string CUT_AFTER_STORED_ZIP = "<cut off after a stored zip>";
const std::string COMMENTED_ZIP = "<zip with a comment>";

// Stands for SmallZip() in the case table, so that the archive is made only when a test runs.
const std::string SMALL_ZIP = "<small zip>";

// Contents that are no marker are passed through unchanged, so rows can mix markers with short
// literal texts.
std::string Expand(const std::string& contents) {
    if (contents == CUT_AFTER_STORED_ZIP)
        return CutOffAfterStoredZip();
    if (contents == COMMENTED_ZIP)
        return CommentedZip();
    return contents == SMALL_ZIP ? SmallZip() : contents;
}

Files Expand(const Files& files) {
    Files result;
    for (const auto& [rel, contents] : files) result[rel] = Expand(contents);
    return result;
}
// What a zip cut off while being written looks like: a local header and no central directory.
const std::string CUT_OFF_ZIP = std::string("PK\x03\x04", 4) + std::string(26, '\0') + "data";

// Only regular files are listed, by their path relative to the root. Directories that cleaning
// leaves empty therefore do not show up in a comparison.
Files ListFiles(const std::string& root) {
    Files files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            files[std::filesystem::relative(entry.path(), root).string()] = ReadFile(entry.path().string());
    return files;
}

// The files before and after are given by relative path. The log must match line for line and in
// order, so an extra message fails a row just as a missing one does.
struct CleanCase {
    const char* name;
    Files before;
    Files after;
    std::vector<std::string> log;
};

// Test listings show the row's name, not its bytes.
[[maybe_unused]] static void PrintTo(const CleanCase& row, std::ostream* out) {
    *out << row.name;
}

class CleanTest : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanTest, LeavesNoReservedFiles) {
    const CleanCase& c = GetParam();
    ScopedTempDir root;
    for (const auto& [rel, contents] : c.before) {
        // Rows may name files in subdirectories, which must exist before the file can be written.
        std::filesystem::create_directories(std::filesystem::path(root / rel).parent_path());
        WriteFile(root / rel, Expand(contents));
    }
    // Created after the files are laid out and before the cleaning, so that it collects what
    // DoClean logs.
    CapturingLogger logger;
    Ferry::DoClean(root.path(), AnyArchive);
    EXPECT_EQ(ListFiles(root.path()), Expand(c.after));
    std::vector<std::string> logged;
    for (const auto& line : logger.lines) logged.push_back(line.text);
    EXPECT_EQ(logged, c.log);
}

// Only __repacked__ files can be kept: one is renamed to its final name if that name is free and
// the archive is complete. If the name is taken or the zip was cut off, it is deleted. Downloads,
// reduced and normalized files are deleted even when they are complete archives. The pattern is
// strict: __download0__ and __download12__ are reserved, but a missing number, three digits or a
// letter leaves the file alone. So does a remainder that names no archive, or a prefix that stands
// in a directory's name.
INSTANTIATE_TEST_SUITE_P(
    Cases, CleanTest,
    ::testing::Values(CleanCase{"EmptyDirectory", {}, {}, {}},
                      CleanCase{"NoReservedNames",
                                {{"a.pk4", "A"}, {"base/b.zip", "B"}, {"x__repacked__y.pk4", "C"}},
                                {{"a.pk4", "A"}, {"base/b.zip", "B"}, {"x__repacked__y.pk4", "C"}},
                                {}},
                      CleanCase{"RepackedWithFreeFinalNameIsRestored",
                                {{"fms/__repacked__a.pk4", SMALL_ZIP}},
                                {{"fms/a.pk4", SMALL_ZIP}},
                                {"Restoring fms/a.pk4..."}},
                      CleanCase{"RepackedWithTakenFinalNameIsDeleted",
                                {{"fms/__repacked__a.pk4", SMALL_ZIP}, {"fms/a.pk4", "old"}},
                                {{"fms/a.pk4", "old"}},
                                {"Deleting fms/__repacked__a.pk4..."}},
                      CleanCase{"CutOffRepackedZipNeverGetsFinalName",
                                {{"__repacked__c.pk4", CUT_OFF_ZIP}},
                                {},
                                {"Deleting __repacked__c.pk4..."}},
                      CleanCase{"CutOffRepackedZipEndingInAStoredZipNeverGetsFinalName",
                                {{"__repacked__c.pk4", CUT_AFTER_STORED_ZIP}},
                                {},
                                {"Deleting __repacked__c.pk4..."}},
                      CleanCase{"RepackedZipWithACommentIsRestored",
                                {{"__repacked__c.pk4", COMMENTED_ZIP}},
                                {{"c.pk4", COMMENTED_ZIP}},
                                {"Restoring c.pk4..."}},
                      CleanCase{"DownloadsOfAnyNumberAreDeleted",
                                {{"__download0__b.pk4", "x"}, {"__download12__b.pk4", "y"}, {"b.pk4", "B"}},
                                {{"b.pk4", "B"}},
                                {"Deleting __download0__b.pk4...", "Deleting __download12__b.pk4..."}},
                      CleanCase{"DownloadWithCentralDirectoryIsDeleted",
                                {{"base/__download0__b.pk4", SMALL_ZIP}},
                                {},
                                {"Deleting base/__download0__b.pk4..."}},
                      CleanCase{"ReducedIsDeleted",
                                {{"base/__reduced__a.pk4", SMALL_ZIP}},
                                {},
                                {"Deleting base/__reduced__a.pk4..."}},
                      CleanCase{"ReducedBesideItsFinalNameIsDeleted",
                                {{"base/__reduced__a.pk4", SMALL_ZIP}, {"base/a.pk4", "A"}},
                                {{"base/a.pk4", "A"}},
                                {"Deleting base/__reduced__a.pk4..."}},
                      CleanCase{"NormalizationLeftoverIsDeleted",
                                {{"base/__normalized__a.pk4", SMALL_ZIP}, {"base/a.pk4", "A"}},
                                {{"base/a.pk4", "A"}},
                                {"Deleting base/__normalized__a.pk4..."}},
                      CleanCase{"BarePrefixIsNotReserved", {{"__download", "x"}}, {{"__download", "x"}}, {}},
                      // A player's file that merely begins like a temporary is not one.
                      CleanCase{"PlayersFilesBeginningLikeTemporariesStay",
                                {{"saves/__downloads_todo.txt", "t"},
                                 {"__reduced__readme.txt", "r"},
                                 {"__download__b.pk4", "n"},
                                 {"__download123__b.pk4", "d"},
                                 {"__downloadx__b.pk4", "x"},
                                 {"__repacked__notes", "p"}},
                                {{"saves/__downloads_todo.txt", "t"},
                                 {"__reduced__readme.txt", "r"},
                                 {"__download__b.pk4", "n"},
                                 {"__download123__b.pk4", "d"},
                                 {"__downloadx__b.pk4", "x"},
                                 {"__repacked__notes", "p"}},
                                {}},
                      CleanCase{"OnlyTheFileNameCounts",
                                {{"__download0__dir/c.txt", "x"}, {"__repacked__d/e.pk4", "y"}},
                                {{"__download0__dir/c.txt", "x"}, {"__repacked__d/e.pk4", "y"}},
                                {}}),
    [](const ::testing::TestParamInfo<CleanCase>& param) { return std::string(param.param.name); });

// With the archives the update manages named, the temporaries of any other archive are the
// player's: a mod of their own called "__repacked__mymod.zip" keeps its name.
TEST(CleanOwnArchives, OnlyTemporariesOfManagedArchivesAreTouched) {
    ScopedTempDir root;
    std::filesystem::create_directories(root / "mods");
    WriteFile(root / "mods/__repacked__mymod.zip", SmallZip());
    WriteFile(root / "mods/__reduced__theirs.pk4", "theirs");
    // A complete archive for a managed name that is still free, so it is restored. The partial
    // download below belongs to a managed name too and is deleted, while the two files in mods
    // have the same prefixes and must stay.
    WriteFile(root / "__repacked__glr_pak000.pk4", SmallZip());
    WriteFile(root / "__download0__glr_pak001.pk4", "partial");
    CapturingLogger logger;
    // The callback is asked about the final name without the prefix, relative to the root. That is
    // why naming glr_pak000.pk4 covers __repacked__glr_pak000.pk4.
    Ferry::DoClean(root.path(),
                   [](const std::string& rel) { return rel == "glr_pak000.pk4" || rel == "glr_pak001.pk4"; });
    EXPECT_EQ(ListFiles(root.path()), (Files{{"mods/__repacked__mymod.zip", SmallZip()},
                                             {"mods/__reduced__theirs.pk4", "theirs"},
                                             {"glr_pak000.pk4", SmallZip()}}));
}

TEST(CleanRepeat, SecondRunFindsNothing) {
    ScopedTempDir root;
    WriteFile(root / "__repacked__a.pk4", SmallZip());
    WriteFile(root / "__download3__a.pk4", "x");
    // The first run does all the work: it restores a.pk4 and deletes the download. The logger is
    // created only afterwards, so the lines it holds come from the second run alone.
    Ferry::DoClean(root.path(), AnyArchive);
    CapturingLogger logger;
    Ferry::DoClean(root.path(), AnyArchive);
    EXPECT_TRUE(logger.lines.empty());
    // The restored archive now bears an ordinary name, so the second run must leave it in place
    // with its bytes unchanged.
    EXPECT_EQ(ListFiles(root.path()), (Files{{"a.pk4", SmallZip()}}));
}

}  // namespace
