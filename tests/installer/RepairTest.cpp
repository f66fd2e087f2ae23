// A damaged game file is repaired: the scan reads every entry's data, a damaged entry is planned
// like a missing file, and the installation writes it anew.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "actions/Actions.h"
#include "ferry/base/Logging.h"
#include "ferry/manifest/Manifest.h"
#include "state/State.h"
#include "support/GameFixtures.h"
#include "support/InstallDirFixture.h"
#include "support/OfficialServer.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

class NullProgress : public Ferry::ProgressIndicator {
public:
    int Update(double, std::string, double, std::string) override { return 0; }
};

struct Damaged {
    std::string archive, name;
    uint32_t compressedSize;
};

class Repair : public testing::Test {
protected:
    void SetUp() override {
        Run(false);
        Install("1.1");
        ASSERT_EQ(ListGameContents(root), ExpectedGameContents(FindPublishedVersion("1.1").game));
    }
    void Run(bool forceScan) {
        g_state->Reset();
        Actions::ReadConfigFile(true, nullptr);
        Actions::ScanInstallDirectoryIfNecessary(forceScan, nullptr);
    }
    Actions::VersionInfo Install(const std::string& version) {
        Actions::VersionInfo info = Actions::RefreshVersionInfo(version, "", false, nullptr);
        g_state->refreshedVersion = version;
        NullProgress progress;
        Actions::PerformInstallDownload(&progress, &progress, false);
        Actions::PerformInstallRepack(&progress);
        Actions::PerformInstallFinalize(&progress);
        return info;
    }
    // Flips a data byte of `count` entries of `archive` (those with data, in manifest
    // order), keeping the archive's time and size, as a failing disk would.
    std::vector<Damaged> Damage(const std::string& archive, size_t count) {
        Ferry::Manifest installed;
        installed.ReadFromIniFile("manifest.iniz", root);
        const fs::path path = fs::path(root) / archive;
        const auto time = fs::last_write_time(path);
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        std::vector<Damaged> damaged;
        for (int i = 0; i < installed.size() && damaged.size() < count; i++) {
            const Ferry::FileMetainfo& record = installed[i];
            if (record.zipPath->rel != archive || record.compressedSize == 0)
                continue;
            // Inside the data: a deflate stream's last byte may end in bits nothing reads.
            const uint32_t at = record.byterange[1] - 1 - record.compressedSize / 2;
            file.seekg(at);
            char byte = char(file.get());
            file.seekp(at);
            file.put(char(byte ^ 0x20));
            damaged.push_back({archive, record.filename, record.compressedSize});
        }
        file.close();
        fs::last_write_time(path, time);
        return damaged;
    }

    OfficialServer server;
    ScopedTempDir temp;
    const std::string root = temp / "game";
    ScopedInstallDir _installDir{root};
    CapturingLogger capture;
};

}  // namespace

TEST_F(Repair, ForceScanDownloadsDamagedEntriesAgain) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, size_t>> damage;  // archive, entries
        std::vector<std::string> warnings;                   // the start of each archive's warning
    };
    const Case cases[] = {
        {"one entry", {{"glr_pak000.pk4", 1}}, {"glr_pak000.pk4: 1 damaged file, to be downloaded again: "}},
        {"many entries in two archives",
         {{"glr_pak000.pk4", 12}, {"glr_maps/maps.pk4", 2}},
         {"glr_pak000.pk4: 12 damaged files, to be downloaded again: ",
          "glr_maps/maps.pk4: 2 damaged files, to be downloaded again: "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Damaged> damaged;
        uint64_t bytes = 0;
        for (const auto& [archive, count] : c.damage)
            for (const Damaged& entry : Damage(archive, count)) {
                damaged.push_back(entry);
                bytes += entry.compressedSize;
            }
        // Without the forced scan the stored one is trusted: archives and their times are as
        // they were recorded.
        capture.lines.clear();
        Run(false);
        EXPECT_TRUE(capture.Contains("Zips seem to have not changed since last time"));

        capture.lines.clear();
        Run(true);
        for (const std::string& warning : c.warnings)
            EXPECT_EQ(capture.Count(warning, Ferry::sevWarning), 1) << warning;
        const std::string first = c.warnings[0] + damaged[0].name;
        EXPECT_TRUE(capture.Contains(first)) << first;
        Actions::VersionInfo info = Install("1.1");
        EXPECT_EQ(info.downloadSize, bytes);
        EXPECT_EQ(capture.Count("", Ferry::sevError), 0);
        EXPECT_EQ(TestArchivesWithUnzip(root), "");
        EXPECT_EQ(ListGameContents(root), ExpectedGameContents(FindPublishedVersion("1.1").game));
    }
}

// An archive whose time changed is analysed again on a normal run, with the same repair.
TEST_F(Repair, ChangedArchiveIsCheckedOnANormalRun) {
    std::vector<Damaged> damaged = Damage("glr_maps/maps.pk4", 1);
    fs::last_write_time(fs::path(root) / "glr_maps/maps.pk4",
                        fs::last_write_time(fs::path(root) / "glr_maps/maps.pk4") + std::chrono::seconds(5));
    capture.lines.clear();
    Run(false);
    EXPECT_TRUE(capture.Contains("Perform scan because something changed since last run"));
    EXPECT_TRUE(capture.Contains("glr_maps/maps.pk4: 1 damaged file, to be downloaded again: " + damaged[0].name));
    EXPECT_EQ(Install("1.1").downloadSize, damaged[0].compressedSize);
    EXPECT_EQ(ListGameContents(root), ExpectedGameContents(FindPublishedVersion("1.1").game));
}
