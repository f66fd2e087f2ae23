// One installation's whole road through the actions, in the order the wizard runs them, against
// the loopback official server and its mirrors: a fresh directory gets version 1.1, a later run
// finds nothing changed and updates to 1.2-beta.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>

#include "actions/Actions.h"
#include "ferry/base/Executor.h"
#include "ferry/manifest/TransferCopy.h"
#include "platform/ExecutablePath.h"
#include "platform/LogUtils.h"
#include "state/ReleaseDigests.h"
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
    ScopedTempDir dir;
    WriteGame(zips, dir.path());
    uint64_t total = 0;
    for (const GameZip& zip : zips)
        for (const ZipEntryView& entry : ReadZipWithPython(dir / zip.rel)) total += entry.compressedSize;
    return total;
}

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
        auto plenty = [](const std::string&) { return uint64_t(1) << 40; };
        Actions::CheckSpaceAndPermissions(dir.path(), plenty);
        Actions::StartLogFile();
        EXPECT_FALSE(Actions::NeedsSelfUpdate(nullptr));
        Actions::ReadConfigFile(true, nullptr);
        Actions::ScanInstallDirectoryIfNecessary(false, nullptr);
        g_state->refreshedVersion.clear();
    }
    // The Version page, then START on the Confirm page.
    Actions::VersionInfo Install(const std::string& version) {
        Actions::VersionInfo info = Actions::RefreshVersionInfo(version, "", false, nullptr);
        g_state->refreshedVersion = version;
        EXPECT_EQ(info.missingSize, 0u);
        Actions::PerformInstallDownload(nullptr, nullptr, false);
        NullProgress repack;
        Actions::PerformInstallRepack(&repack);
        Actions::PerformInstallFinalize(nullptr);
        return info;
    }
    std::string LogText() {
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
    server.BreakMirror(0);
    g_state->preferredMirror = "alpha";
    Actions::VersionInfo first = Install("1.1");
    EXPECT_EQ(first.currentSize, 0u);
    EXPECT_EQ(first.finalSize, CompressedSize(v11.game));
    EXPECT_GT(first.downloadSize, 0u);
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
    EXPECT_EQ(info.st_mode & 0111, 0111u);
    EXPECT_FALSE(fs::exists(dir / "Gloam.cfg"));
    ASSERT_TRUE(Actions::CanRestoreOldConfig());

    std::vector<std::string> archives;
    for (const GameZip& zip : v11.game) archives.push_back(zip.rel);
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
    EXPECT_EQ(g_state->lastInstall.GetVersion(), "1.1");
    EXPECT_EQ(size_t(g_state->localManifest.size()), FileCount(v11.game));

    // The update brings only the new archive's files.
    Actions::VersionInfo second = Install("1.2-beta");
    EXPECT_EQ(second.downloadSize, CompressedSize({v12.game.back()}));
    EXPECT_EQ(second.addedSize, second.downloadSize);
    EXPECT_EQ(ListGameContents(dir.path()), ExpectedGameContents(v12.game));
    EXPECT_EQ(TestArchivesWithUnzip(dir.path()), "");
}

// A version whose configuration names a transfer copy: the installer fetches the copy's
// manifest (the preferred mirror has none, so that URL fails and leaves), takes the stored files
// from the copy and installs archives byte-identical to the official ones.
TEST_F(InstallationRoad, ConfiguredTransferCopyServesTheStoredFiles) {
    server.PublishInstaller("glr_installer", ReadFile(OsUtils::GetExecutablePath()));
    const PublishedVersion& v11 = FindPublishedVersion("1.1");
    Ferry::Executor executor(2);
    Ferry::MakeTransferCopy(server.OfficialDir() + "/versions/1.1", server.OfficialDir() + "/transfer/1.1", executor);
    server.PublishConfig("transferCopyUrl=1.1 " + server.RootUrl() +
                         "transfer/1.1/manifest.iniz\ntransferCopyUrl=1.1 ${MIRROR}transfer/1.1/manifest.iniz\n" +
                         server.ConfigText());

    g_state->Reset();
    SettingsNext();
    g_state->preferredMirror = "alpha";
    const std::vector<size_t> before = server.RequestCounts();
    Install("1.1");
    EXPECT_EQ(ListGameContents(dir.path()), ExpectedGameContents(v11.game));
    for (const GameZip& zip : v11.game)
        EXPECT_TRUE(ReadFile(dir / zip.rel) == ReadFile(server.OfficialDir() + "/versions/1.1/" + zip.rel)) << zip.rel;
    // The preferred mirror's copy failed and left the configuration; the official one stayed.
    std::vector<std::string> left;
    for (const InstallerConfig::ProcessedUrl& url : g_state->config.GetTransferCopyUrls("1.1")) left.push_back(url.url);
    EXPECT_EQ(std::count(left.begin(), left.end(), server.MirrorUrl(0) + "transfer/1.1/manifest.iniz"), 0);
    EXPECT_EQ(std::count(left.begin(), left.end(), server.RootUrl() + "transfer/1.1/manifest.iniz"), 1);

    // The stored files came from the copy (the savings are measured by the update's own tests).
    uint64_t fromCopy = 0;
    for (const HttpRequestRecord& request : server.RequestsSince(before))
        if (request.path.find("/transfer/1.1/") != std::string::npos &&
            request.path.find("manifest.iniz") == std::string::npos)
            fromCopy += request.bodyBytes;
    EXPECT_GT(fromCopy, 0u);
}

// The copy is optional: its manifest on the official server missing, damaged or not the one the
// release lists leaves the copy out of the run (its mirror URLs too) with one warning, and the
// version's own archives serve.
TEST_F(InstallationRoad, FailingOfficialTransferCopyLeavesOnlyTheCopyOut) {
    server.PublishInstaller("glr_installer", ReadFile(OsUtils::GetExecutablePath()));
    const PublishedVersion& v11 = FindPublishedVersion("1.1");
    const std::string rel = "transfer/1.1/manifest.iniz";
    const std::string copyManifest = server.OfficialDir() + "/" + rel;
    const std::string url = server.RootUrl() + rel;
    struct Case {
        const char* what;
        bool listed;  // the configuration lists the manifests' digests
        std::function<void()> spoil;
        std::string reason;
    };
    const Case cases[] = {
        {"missing", false, [&] { fs::remove(copyManifest); }, "Manifest " + url + " cannot be fetched"},
        {"damaged", false,
         [&] {
             std::string bytes = ReadFile(copyManifest);
             bytes[bytes.size() - 30] ^= 0x55;
             WriteFile(copyManifest, bytes);
         },
         ""},
        {"not the listed one", true,
         [&] {
             fs::copy_file(server.OfficialDir() + "/versions/1.0/manifest.iniz", copyManifest,
                           fs::copy_options::overwrite_existing);
         },
         "Manifest " + url + " is not the one release 0 lists for it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh install each time; the process writes one log file, which stays.
        for (const fs::directory_entry& entry : fs::directory_iterator(dir.path()))
            if (LogFileStamp(entry.path().filename().string()) < 0)
                fs::remove_all(entry.path());
        const size_t logStart = LogText().size();
        fs::remove_all(server.OfficialDir() + "/transfer");
        Ferry::Executor executor(2);
        Ferry::MakeTransferCopy(server.OfficialDir() + "/versions/1.1", server.OfficialDir() + "/transfer/1.1",
                                executor);
        std::string config =
            "transferCopyUrl=1.1 " + url + "\ntransferCopyUrl=1.1 ${MIRROR}" + rel + "\n" + server.ConfigText();
        if (c.listed)
            config = ListReleaseDigests(config, server.OfficialDir());
        server.PublishConfig(config);
        c.spoil();

        g_state->Reset();
        SettingsNext();
        const std::vector<size_t> before = server.RequestCounts();
        Install("1.1");
        EXPECT_EQ(ListGameContents(dir.path()), ExpectedGameContents(v11.game));
        EXPECT_EQ(TestArchivesWithUnzip(dir.path()), "");
        EXPECT_TRUE(g_state->config.GetTransferCopyUrls("1.1").empty());
        for (const HttpRequestRecord& request : server.RequestsSince(before))
            EXPECT_TRUE(request.path.find("/transfer/") == std::string::npos ||
                        request.path.find("/transfer/1.1/manifest.iniz") == 0)
                << request.path;

        std::vector<std::string> warnings;
        const std::string log = LogText().substr(logStart);
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_NE(line.rfind("ERROR", 0), 0u) << line;
            if (line.rfind("Warning: ", 0) == 0)
                warnings.push_back(line);
        }
        ASSERT_EQ(warnings.size(), 1u) << log;
        const std::string dropped = "Warning: Transfer copy of version 1.1 is dropped for this run: " + c.reason;
        EXPECT_EQ(warnings[0].rfind(dropped, 0), 0u) << warnings[0];
    }
}

}  // namespace
