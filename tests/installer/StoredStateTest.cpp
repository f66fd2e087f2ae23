/*
 * Checks the records of archives and installed files that the installer stores as ini text, and
 * what survives a reset of its whole state. Scan and install records are built in memory or from
 * real files in a temporary directory, written out as ini and compared with the exact text, then
 * read back and compared with the original. Hand-written ini text goes through Parse straight into
 * ReadFromIni, which shows what the readers accept, ignore or refuse. Refusals are compared by
 * message, so a failure for another reason does not pass for the expected one.
 */
#include <gtest/gtest.h>

#include <utime.h>
#include <filesystem>
#include <regex>

#include "ferry/base/FileUtils.h"
#include "ferry/base/Ini.h"
#include "ferry/base/StdFilesystem.h"
#include "ferry/manifest/IniZipped.h"
#include "ferry/update/UpdateProcess.h"
#include "state/State.h"
#include "state/StoredState.h"
#include "support/TestSupport.h"

using testing_support::CapturingLogger;
using testing_support::ErrorOf;
using testing_support::ReadFile;
using testing_support::ScopedTempDir;
using testing_support::WriteFile;

namespace {

Ferry::IniData Parse(const std::string& text) {
    return Ferry::ParseIniText(text.data(), text.size());
}

// Gives the file a known size and sets both its timestamps, in whole seconds, so the text of a
// scan can be predicted to the last digit. A failed utime throws, because the test would otherwise
// go on with the current time.
void MakeFile(const std::string& path, size_t size, int64_t modTime) {
    WriteFile(path, std::string(size, 'x'));
    struct utimbuf times = {time_t(modTime), time_t(modTime)};
    if (utime(path.c_str(), &times) != 0)
        throw std::runtime_error("utime failed on " + path);
}

// The whole text of a failed check in StoredState, whatever the source path and line.
bool IsAssertion(const std::string& message, const std::string& expression) {
    // The expression is compared literally and only the rest goes through the regex, so brackets
    // and quotes as in sec[0].first == "modTime" need no escaping. A message shorter than the
    // prefix already fails the comparison, and substr, which would throw on it, is not reached.
    const std::string prefix = "Assertion " + expression + " failed in ";
    return message.compare(0, prefix.size(), prefix) == 0 &&
           std::regex_match(message.substr(prefix.size()), std::regex("\\S*StoredState\\.cpp on line [0-9]+"));
}

ScanState::ZipState Zip(const std::string& path, uint64_t modTime, uint32_t size) {
    ScanState::ZipState zip;
    zip.path = path;
    zip.modTime = modTime;
    zip.size = size;
    return zip;
}

TEST(ScanState, ScanWritesSortedSectionsAndReadsBackUnchanged) {
    ScopedTempDir root;
    std::filesystem::create_directories(root / "a");
    MakeFile(root / "b.pk4", 7, 5);
    MakeFile(root / "a/c.zip", 0, 9);
    // Passed in the order b, a/c, while the text expected below starts with a/c.zip: the scan
    // sorts, and it stores paths relative to the root given as second argument.
    ScanState scan = ScanState::ScanZipSet({root / "b.pk4", root / "a/c.zip"}, root.path());

    Ferry::CreateDir(root / ".ferry");
    const std::string file = root / ".ferry/lastscan.ini";
    Ferry::WriteIniFile(file.c_str(), scan.WriteToIni());
    EXPECT_EQ(ReadFile(file), "[Zip a/c.zip]\nmodTime=9\nsize=0\n\n[Zip b.pk4]\nmodTime=5\nsize=7\n\n");

    ScanState read = ScanState::ReadFromIni(Ferry::ReadIniFile(file.c_str()));
    EXPECT_TRUE(read.NotChangedSince(scan));
    // The same files listed the other way round give an equal scan, so the order in which callers
    // collect archives does not count as a change.
    EXPECT_TRUE(scan.NotChangedSince(ScanState::ScanZipSet({root / "a/c.zip", root / "b.pk4"}, root.path())));
}

TEST(ScanState, SizeIsKeptModulo4GiB) {
    ScopedTempDir root;
    WriteFile(root / "big.pk4", "");
    // Growing the empty file sets its length without writing the data. The size 4294967296 + 5
    // keeps only its low 32 bits, which leaves 5.
    std::filesystem::resize_file(root / "big.pk4", (uint64_t(1) << 32) + 5);
    ScanState scan = ScanState::ScanZipSet({root / "big.pk4"}, root.path());
    ASSERT_EQ(scan.zips.size(), 1u);
    EXPECT_EQ(scan.zips[0].size, 5u);
    // Sections are pairs of a name and a list of key and value pairs: this is the value of the
    // second pair, size, in the first section.
    EXPECT_EQ(scan.WriteToIni()[0].second[1].second, "5");
}

TEST(ScanState, MissingFileFailsTheScan) {
    ScopedTempDir root;
    EXPECT_THROW(ScanState::ScanZipSet({root / "gone.pk4"}, root.path()), stdext::filesystem_error);
}

TEST(ScanState, AnyDifferenceCountsAsChange) {
    ScanState base;
    base.zips = {Zip("a.pk4", 100, 10), Zip("b.pk4", 200, 20)};
    const std::vector<std::pair<const char*, std::vector<ScanState::ZipState>>> cases = {
        {"size", {Zip("a.pk4", 100, 11), Zip("b.pk4", 200, 20)}},
        {"time", {Zip("a.pk4", 100, 10), Zip("b.pk4", 201, 20)}},
        {"path", {Zip("a.pk4", 100, 10), Zip("c.pk4", 200, 20)}},
        {"one file fewer", {Zip("a.pk4", 100, 10)}},
        {"one file more", {Zip("a.pk4", 100, 10), Zip("b.pk4", 200, 20), Zip("c.pk4", 1, 1)}},
        {"none", {}},
    };
    for (const auto& [what, zips] : cases) {
        ScanState other;
        other.zips = zips;
        EXPECT_FALSE(base.NotChangedSince(other)) << what;
        // Asked in both directions, since a comparison that walked only one side's list could
        // overlook the extra file on the other.
        EXPECT_FALSE(other.NotChangedSince(base)) << what;
    }
    EXPECT_TRUE(base.NotChangedSince(base));
    EXPECT_TRUE(ScanState().NotChangedSince(ScanState()));
}

TEST(ScanState, ReadingKeepsFileOrderAndIgnoresExtraPairs) {
    // Both numbers of the first section are the largest that fit, 2^64 - 1 and 2^32 - 1. Pairs
    // after the first two are skipped, a path may contain spaces, and b stays ahead of my dir/a
    // because reading does not sort.
    ScanState read = ScanState::ReadFromIni(
        Parse("[Zip b.pk4]\nmodTime=18446744073709551615\nsize=4294967295\nhash=x\n[Zip my dir/a.pk4]\nmodTime=1\n"
              "size=2\n"));
    EXPECT_EQ(read.zips,
              (std::vector<ScanState::ZipState>{Zip("b.pk4", UINT64_MAX, UINT32_MAX), Zip("my dir/a.pk4", 1, 2)}));
}

TEST(ScanState, DamagedFileFailsToRead) {
    CapturingLogger log;
    // Each text is paired with the check it must trip. The reader goes by position: modTime has to
    // be the first pair and size the second, so swapped pairs fail at sec[0] already. "Zipped"
    // shows that the section word must match whole, and an unknown section is an error here,
    // unlike in InstallState.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[Zipped a]\nmodTime=1\nsize=2\n", "false"},
        {"[Zip a]\n", "sec[0].first == \"modTime\""},
        {"[Zip a]\nsize=2\nmodTime=1\n", "sec[0].first == \"modTime\""},
        {"[Zip a]\nmodTime=1\n", "sec[1].first == \"size\""},
        {"[Zip a]\nmodTime=1\nsize2=2\n", "sec[1].first == \"size\""},
    };
    for (const auto& [text, expression] : cases) {
        std::string error = ErrorOf([&] { ScanState::ReadFromIni(Parse(text)); });
        EXPECT_TRUE(IsAssertion(error, expression)) << text << " gave " << error;
    }
}

// A number is read as it was written, or not at all: a size cut to 32 bits, or a sign read as a
// huge value, could make a changed archive look unchanged and skip its scan.
TEST(ScanState, NumbersThatAreNotPlainDigitsOrDoNotFitFailToRead) {
    CapturingLogger log;
    // The two overflow cases are 2^64 and 2^32, one above the largest values that read correctly.
    // A sign or a leading space is refused too, although the C library's strtoull would take both.
    const std::pair<std::string, std::string> cases[] = {
        {"modTime=yesterday\nsize=2", "modTime=yesterday in [Zip a] is not a plain decimal number"},
        {"modTime=1\nsize=", "size= in [Zip a] is empty"},
        {"modTime=18446744073709551616\nsize=2", "modTime=18446744073709551616 in [Zip a] does not fit 64 bits"},
        {"modTime=1\nsize=4294967296", "size=4294967296 in [Zip a] does not fit 32 bits"},
        {"modTime=1\nsize=-1", "size=-1 in [Zip a] is not a plain decimal number"},
        {"modTime=+1\nsize=2", "modTime=+1 in [Zip a] is not a plain decimal number"},
        {"modTime= 1\nsize=2", "modTime= 1 in [Zip a] is not a plain decimal number"},
        {"modTime=1\nsize=2 MB", "size=2 MB in [Zip a] is not a plain decimal number"},
    };
    for (const auto& [pairs, error] : cases)
        EXPECT_EQ(ErrorOf([&] { ScanState::ReadFromIni(Parse("[Zip a]\n" + pairs + "\n")); }), error);
}

TEST(InstallState, WritesTheStatedSections) {
    ScopedTempDir root;
    Ferry::CreateDir(root / ".ferry");
    const std::string file = root / ".ferry/lastinstall.ini";
    // The version is free text: spaces, an ampersand and a URL must come back unaltered.
    InstallState state("1.0 & http://x/m.zip", {"a.pk4", "dir/b.pk4"}, {"c.txt", "my dir/d.cfg"});
    Ferry::WriteIniFile(file.c_str(), state.WriteToIni());
    EXPECT_EQ(ReadFile(file),
              "[Version]\nversion=1.0 & http://x/m.zip\n\n[Zip a.pk4]\n\n[Zip dir/b.pk4]\n\n[UnpackedFile c.txt]\n\n"
              "[UnpackedFile my dir/d.cfg]\n\n");

    InstallState read = InstallState::ReadFromIni(Ferry::ReadIniFile(file.c_str()));
    EXPECT_EQ(read.GetVersion(), state.GetVersion());
    EXPECT_EQ(read.GetOwnedZips(), state.GetOwnedZips());
    EXPECT_EQ(read.GetOwnedUnpackedFiles(), state.GetOwnedUnpackedFiles());

    // A default state still writes its Version section with an empty value, because a Version
    // section without that key cannot be read back.
    Ferry::WriteIniFile(file.c_str(), InstallState().WriteToIni());
    EXPECT_EQ(ReadFile(file), "[Version]\nversion=\n\n");
}

TEST(InstallState, ReadsKnownSectionsAndIgnoresOthers) {
    // Zip sections may carry pairs, which are ignored. "Zipper" is not taken for an archive, and
    // the version inside Other does not replace X.
    InstallState read = InstallState::ReadFromIni(
        Parse("[Version]\nversion=X\nextra=1\n[Zip a.pk4]\n[Zip b.pk4]\nignored=1\n[UnpackedFile c.txt]\n[Other]\n"
              "version=Y\n[Zipper]\n"));
    EXPECT_EQ(read.GetVersion(), "X");
    EXPECT_EQ(read.GetOwnedZips(), (std::vector<std::string>{"a.pk4", "b.pk4"}));
    EXPECT_EQ(read.GetOwnedUnpackedFiles(), (std::vector<std::string>{"c.txt"}));

    // With repeated Version sections the last one wins, and no sections at all read as an empty
    // state instead of failing.
    EXPECT_EQ(InstallState::ReadFromIni(Parse("[Version]\nversion=X\n[Version]\nversion=Z\n")).GetVersion(), "Z");
    InstallState empty = InstallState::ReadFromIni({});
    EXPECT_EQ(empty.GetVersion(), "");
    EXPECT_TRUE(empty.GetOwnedZips().empty());
}

TEST(InstallState, VersionSectionWithoutVersionFailsToRead) {
    CapturingLogger log;
    // In the first text the key is present but second, which fails just like a missing one: only
    // the first pair is looked at.
    for (const std::string text : {"[Version]\nname=X\nversion=X\n", "[Version]\n"}) {
        std::string error = ErrorOf([&] { InstallState::ReadFromIni(Parse(text)); });
        EXPECT_TRUE(IsAssertion(error, "sec[0].first == \"version\"")) << text << " gave " << error;
    }
}

TEST(State, ResetKeepsOnlyTheLastInstall) {
    // Each field checked below first gets a value other than its default, so one that Reset forgot
    // would show up.
    State state;
    const std::string ini = "[Version 1.0]\nfolder=f\ndefault=\nmanifestUrl=" SERVER_ROOT_URL "m.zip\n";
    state.config.InitFromIni(Parse(ini));
    state.localManifest.AppendFile(Ferry::FileMetainfo());
    state.loadedManifests["1.0"].AppendFile(Ferry::FileMetainfo());
    state.lastInstall = InstallState("1.0", {"a.pk4"}, {"c.txt"});
    state.refreshedVersion = "1.0";
    state.oldConfigFilename = "Gloam_261221_090000.cfg";
    state.preferredMirror = "m1";
    state.updater = std::make_unique<Ferry::UpdateProcess>();

    state.Reset();
    EXPECT_EQ(state.updater, nullptr);
    EXPECT_TRUE(state.config.GetAllVersions().empty());
    EXPECT_EQ(state.localManifest.size(), 0);
    EXPECT_TRUE(state.loadedManifests.empty());
    EXPECT_EQ(state.refreshedVersion, "");
    EXPECT_EQ(state.oldConfigFilename, "");
    EXPECT_EQ(state.preferredMirror, "");
    // The record of the installed version and its files has to outlive the reset, while everything
    // checked above returns to empty.
    EXPECT_EQ(state.lastInstall.GetVersion(), "1.0");
    EXPECT_EQ(state.lastInstall.GetOwnedZips(), (std::vector<std::string>{"a.pk4"}));
}

}  // namespace
