// One installation's whole road through the actions, in the order the wizard runs them, against
// the loopback official server and its mirrors: a fresh directory gets version 1.1, a later run
// finds nothing changed and updates to 1.2-beta.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "actions/Actions.h"
#include "platform/ExecutablePath.h"
#include "platform/LogUtils.h"
#include "state/State.h"
#include "support/GameFixtures.h"
#include "support/InstallDirFixture.h"
#include "support/KeyValueFiles.h"
#include "support/OfficialServer.h"
#include "support/TestSupport.h"
#include "support/ZipFixtures.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// Compressed sizes of every file of the archives, as Python's zipfile reads them.
uint64_t CompressedSize(const std::vector<GameZip>& zips) {
    // The archives are written to a temporary directory of their own, so measuring them leaves the
    // installation under test untouched.
    ScopedTempDir dir;
    WriteGame(zips, dir.path());
    uint64_t total = 0;
    for (const GameZip& zip : zips)
        for (const ZipEntryView& entry : ReadZipWithPython(dir / zip.rel)) total += entry.compressedSize;
    return total;
}

// Counts the files inside the archives, not the archives. The second run compares this with the
// local manifest, which holds one entry for each file.
size_t FileCount(const std::vector<GameZip>& zips) {
    size_t count = 0;
    for (const GameZip& zip : zips) count += zip.files.size();
    return count;
}

class InstallationRoad : public ::testing::Test {
protected:
    void SetUp() override { OsUtils::InitArgs("/opt/elsewhere/glr_installer"); }

    // The Settings page's "Next", as the wizard runs it.
    void SettingsNext() {
        // Reports 2^40 bytes free for whatever path is asked about, so the space check does not
        // depend on the disk of the machine running the tests.
        auto plenty = [](const std::string&) { return uint64_t(1) << 40; };
        Actions::CheckSpaceAndPermissions(dir.path(), plenty);
        Actions::StartLogFile();
        // False because the test publishes the bytes of the running executable as the server's
        // installer, so the two hashes agree.
        EXPECT_FALSE(Actions::NeedsSelfUpdate(nullptr));
        Actions::ReadConfigFile(true, nullptr);
        Actions::ScanInstallDirectoryIfNecessary(false, nullptr);
        // Cleared after the scan, since version info refreshed earlier would describe the previous
        // local manifest. Install() sets it again.
        g_state->refreshedVersion.clear();
    }
    // The Version page, then START on the Confirm page.
    Actions::VersionInfo Install(const std::string& version) {
        Actions::VersionInfo info = Actions::RefreshVersionInfo(version, "", false, nullptr);
        g_state->refreshedVersion = version;
        // Must hold before the download starts, also in the first run, where the preferred mirror
        // is broken and the others have to supply everything.
        EXPECT_EQ(info.missingSize, 0u);
        Actions::PerformInstallDownload(nullptr, nullptr, false);
        NullProgress repack;
        Actions::PerformInstallRepack(&repack);
        Actions::PerformInstallFinalize(nullptr);
        return info;
    }
    std::string LogText() {
        // Takes the first file whose name carries a log stamp. Without such a file the result is
        // empty, and the find() checks on it fail.
        for (const std::string& rel : ListFilesBelow(dir.path()))
            if (LogFileStamp(rel) >= 0)
                return ReadFile(dir / rel);
        return "";
    }

    class NullProgress : public Ferry::ProgressIndicator {
    public:
        int Update(double, std::string, double, std::string) override { return 0; }
    };

    OfficialServer server;
    ScopedTempDir dir;
    // Built from dir, so it has to be declared after it. Members are destroyed in reverse order,
    // so this one goes before the directory is removed.
    ScopedInstallDir _installDir{dir.path()};
};

TEST_F(InstallationRoad, FreshInstallThenAnUpdate) {
    server.PublishInstaller("glr_installer", ReadFile(OsUtils::GetExecutablePath()));
    const PublishedVersion& v11 = FindPublishedVersion("1.1");
    const PublishedVersion& v12 = FindPublishedVersion("1.2-beta");
    WriteFile(dir / "Gloam.cfg", "seta player \"me\"\n");

    // First run: an empty directory, the preferred mirror broken.
    SettingsNext();
    EXPECT_EQ(g_state->localManifest.size(), 0);
    // Broken only after SettingsNext(), so the failure shows up when Install() fetches the
    // manifest. Mirror 0 is the one named alpha, which makes it the first choice.
    server.BreakMirror(0);
    g_state->preferredMirror = "alpha";
    Actions::VersionInfo first = Install("1.1");
    EXPECT_EQ(first.currentSize, 0u);
    EXPECT_EQ(first.finalSize, CompressedSize(v11.game));
    EXPECT_GT(first.downloadSize, 0u);
    // The download size is only bounded here, above zero and at most the final size, while the
    // final size is checked exactly.
    EXPECT_LE(first.downloadSize, first.finalSize);

    std::string log = LogText();
    EXPECT_NE(log.find("Install directory: " + dir.path()), std::string::npos);
    EXPECT_NE(log.find("Hashes match, update not needed"), std::string::npos);
    EXPECT_NE(log.find("Failed to read it, fallback to scanning"), std::string::npos);
    EXPECT_NE(log.find("Warning: Mirror alpha is dropped for this run: Manifest " + server.MirrorManifestUrl(0, "1.1") +
                       " cannot be fetched"),
              std::string::npos)
        << log;

    EXPECT_EQ(TestArchivesWithUnzip(dir.path()), "");
    EXPECT_EQ(ListGameContents(dir.path()), ExpectedGameContents(v11.game));
    EXPECT_EQ(ReadFile(dir / "gloamreach.x64"), "#!/bin/sh\necho gloamreach 1.1\n");
    struct stat info;
    ASSERT_EQ(stat((dir / "gloamreach.x64").c_str(), &info), 0);
    // All three execute bits are required: mode 0755 masks to 0111 and passes, while 0744 masks to
    // 0100 and fails.
    EXPECT_EQ(info.st_mode & 0111, 0111u);
    // The config written before the first run has been moved out of the way by the installation,
    // and DoRestoreOldConfig() below must bring back the same text.
    EXPECT_FALSE(fs::exists(dir / "Gloam.cfg"));
    ASSERT_TRUE(Actions::CanRestoreOldConfig());

    std::vector<std::string> archives;
    for (const GameZip& zip : v11.game) archives.push_back(zip.rel);
    // The record lists its archives in name order, whatever order the fixture has them in.
    std::sort(archives.begin(), archives.end());
    std::string record = "[Version]\nversion=1.1\n";
    for (const std::string& zip : archives) record += "[Zip " + zip + "]\n";
    record += "[UnpackedFile gloamreach.x64]\n[UnpackedFile gloamreach.x86]\n[UnpackedFile shared_readme.txt]\n";
    EXPECT_EQ(ParseWithConfigparser(dir / ".ferry/lastinstall.ini"), record);

    Actions::DoRestoreOldConfig();
    EXPECT_EQ(ReadFile(dir / "Gloam.cfg"), "seta player \"me\"\n");

    // Second run: nothing changed since the installation, so nothing is analysed.
    g_state->Reset();
    SettingsNext();
    log = LogText();
    EXPECT_NE(log.find("Zips seem to have not changed since last time"), std::string::npos);
    // Reset() emptied the state in memory, so the version can only come from the record the first
    // installation left on disk.
    EXPECT_EQ(g_state->lastInstall.GetVersion(), "1.1");
    EXPECT_EQ(size_t(g_state->localManifest.size()), FileCount(v11.game));

    // The update brings only the new archive's files.
    Actions::VersionInfo second = Install("1.2-beta");
    // The archive that 1.2-beta adds is the last one in its list. Everything else is already
    // present, so its compressed size is the whole download.
    EXPECT_EQ(second.downloadSize, CompressedSize({v12.game.back()}));
    EXPECT_EQ(second.addedSize, second.downloadSize);
    EXPECT_EQ(ListGameContents(dir.path()), ExpectedGameContents(v12.game));
    EXPECT_EQ(TestArchivesWithUnzip(dir.path()), "");
}

}  // namespace
