// Two installations in a row through the workflow's actions, without the GUI, against the
// loopback official server: config, scan, evaluation, download, repack, finalize, restore.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>

#include "actions/Actions.h"
#include "state/State.h"
#include "support/GameFixtures.h"
#include "support/InstallDirFixture.h"
#include "support/OfficialServer.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// Stands in for the GUI's progress display: each report is dropped and answered with 0, so the
// actions run to their end without a window.
class NullProgress : public Ferry::ProgressIndicator {
public:
    int Update(double, std::string, double, std::string) override { return 0; }
};

class InstallRoadTest : public testing::Test {
protected:
    // What the Settings page does on Next, after the directory checks.
    void StartRun(bool downloadConfig) {
        // g_state is global and outlives a run. After the reset, what a second run knows of the
        // installation has to come from what the first one left on disk.
        g_state->Reset();
        Actions::ReadConfigFile(downloadConfig, nullptr);
        Actions::ScanInstallDirectoryIfNecessary(false, nullptr);
    }
    // What the Version and Install pages do.
    Actions::VersionInfo Install(const std::string& version) {
        // The sizes are worked out before anything is downloaded, against what is in the directory
        // at that moment. The three Perform actions take no version argument, so the chosen one is
        // put into g_state before them, and they run in the order download, repack, finalize.
        Actions::VersionInfo info = Actions::RefreshVersionInfo(version, "", false, nullptr);
        g_state->refreshedVersion = version;
        NullProgress progress;
        Actions::PerformInstallDownload(&progress, &progress, false);
        Actions::PerformInstallRepack(&progress);
        Actions::PerformInstallFinalize(&progress);
        return info;
    }

    // The order of these members matters: root is built from temp, and _installDir from root. They
    // are destroyed in reverse, so the server outlives the directories.
    OfficialServer server;
    ScopedTempDir temp;
    const std::string root = temp / "game";
    ScopedInstallDir _installDir{root};
    CapturingLogger capture;
};

TEST_F(InstallRoadTest, InstallThenUpdateAndRestoreTheConfig) {
    StartRun(true);
    Actions::VersionInfo first = Install("1.0");
    // The directory starts out empty, so nothing can be reused and the whole version has to be
    // downloaded.
    EXPECT_EQ(first.downloadSize, first.finalSize);
    EXPECT_EQ(ListGameContents(root), ExpectedGameContents(FindPublishedVersion("1.0").game));
    EXPECT_EQ(ReadFile("old_notes.txt"), "notes of 1.0 only\n");
    EXPECT_FALSE(Actions::CanRestoreOldConfig());

    // The next run finds the archives as the installation recorded them.
    capture.lines.clear();
    StartRun(false);
    EXPECT_TRUE(capture.Contains("Zips seem to have not changed since last time"));
    EXPECT_EQ(g_state->lastInstall.GetVersion(), "1.0");

    WriteFile("Gloam.cfg", "seta player \"me\"\n");
    Actions::VersionInfo second = Install("1.1");
    EXPECT_GT(second.downloadSize, 0u);
    EXPECT_LT(second.downloadSize, second.finalSize);  // much of 1.1 is already on disk

    EXPECT_EQ(TestArchivesWithUnzip(root), "");
    EXPECT_EQ(ListGameContents(root), ExpectedGameContents(FindPublishedVersion("1.1").game));
    // This file belongs to 1.0 only, so the update has to delete it and not just add the new
    // files.
    EXPECT_FALSE(fs::exists("old_notes.txt"));
    EXPECT_EQ(ReadFile("gloamreach.x64"), "#!/bin/sh\necho gloamreach 1.1\n");
    EXPECT_EQ(ReadFile("shared_readme.txt"), "read me, 1.1\n");
    for (const char* executable : {"gloamreach.x64", "gloamreach.x86"}) {
        struct stat info;
        ASSERT_EQ(stat(executable, &info), 0) << executable;
        // 0111 is the execute bit of owner, group and others; the comparison demands all three,
        // not just one of them.
        EXPECT_EQ(info.st_mode & 0111, 0111u) << executable;
    }
    // The installation moves the player's config out of the way but keeps it, so that
    // DoRestoreOldConfig can bring it back unchanged.
    EXPECT_FALSE(fs::exists("Gloam.cfg"));
    ASSERT_TRUE(Actions::CanRestoreOldConfig());

    Actions::DoRestoreOldConfig();
    EXPECT_EQ(ReadFile("Gloam.cfg"), "seta player \"me\"\n");

    capture.lines.clear();
    StartRun(false);
    EXPECT_TRUE(capture.Contains("Zips seem to have not changed since last time"));
    EXPECT_EQ(g_state->lastInstall.GetVersion(), "1.1");
    // The record now describes 1.1 alone: old_notes.txt, deleted by the update, must not be listed
    // as owned.
    EXPECT_EQ(g_state->lastInstall.GetOwnedUnpackedFiles(),
              (std::vector<std::string>{"gloamreach.x64", "gloamreach.x86", "shared_readme.txt"}));
}

}  // namespace
