// The unattended installer updating 1.0 to 1.1 in a small filesystem that runs out of space:
// while the version's manifests are fetched, while the downloaded files are written and while
// the archives are repacked. Each run must end with a clear error, its temporary files removed,
// nothing of the old install lost and nothing written outside the install directory; once space
// is freed, the next start installs 1.1, fetching none of the files the stopped run had verified.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/GameFixtures.h"
#include "support/OfficialServer.h"
#include "support/ResumeChecks.h"
#include "support/SmallFilesystem.h"
#include "support/TestSupport.h"
#include "support/UnattendedInstaller.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

constexpr uint64_t PAGE = SmallFilesystem::PAGE;
const char* const TARGET = "1.1";

// The small filesystem is really small, but the installer must not refuse it for that.
const std::string PLENTY_OF_SPACE = "LD_PRELOAD=" + ShellQuote(SMALL_DISK_PRELOAD) +
                                    " ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\"" +
                                    " GLR_TEST_REPORTED_FREE_BYTES=" + std::to_string(64ull << 30);

enum class Stage { Manifests, Download, Repack };

struct FullDiskCase {
    const char* label;
    Stage stage;
};

std::ostream& operator<<(std::ostream& out, const FullDiskCase& c) {
    return out << c.label;
}

const FullDiskCase CASES[] = {
    {"WhileFetchingManifests", Stage::Manifests},
    {"WhileDownloading", Stage::Download},
    {"WhileRepacking", Stage::Repack},
};

// The blake2s of every file in the archives below `dir`, by an independent reading.
std::set<std::string> ContentsHashes(const std::string& dir) {
    std::set<std::string> hashes;
    std::istringstream lines(ListGameContents(dir));
    for (std::string line; std::getline(lines, line);) hashes.insert(line.substr(line.rfind(' ') + 1));
    return hashes;
}

// The space files take on the small filesystem, which allocates whole pages.
uint64_t SpaceTaken(const std::string& dir, const std::vector<std::string>& rels) {
    uint64_t total = 0;
    for (const std::string& rel : rels) total += (fs::file_size(dir + "/" + rel) + PAGE - 1) / PAGE * PAGE;
    return total;
}

// The number after `prefix` on the first line that has it past `after`.
uint64_t LoggedNumber(const std::string& log, const std::string& after, const std::string& prefix) {
    const size_t from = log.find(after);
    const size_t at = from == std::string::npos ? from : log.find(prefix, from);
    return at == std::string::npos ? 0 : std::stoull(log.substr(at + prefix.size()));
}

// Reserved names and the ".tmp" files that downloads are written to before taking their names.
std::vector<std::string> Leftovers(const std::string& dir) {
    std::vector<std::string> found = ReservedLeftovers(dir);
    for (const std::string& rel : ListFilesBelow(dir))
        if (fs::path(rel).extension() == ".tmp")
            found.push_back(rel);
    return found;
}

std::vector<std::string> Listing(const std::string& dir) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class FullDiskLoopback : public ::testing::TestWithParam<FullDiskCase> {
protected:
    // Room for the installer's own copy and both versions many times over.
    static uint64_t DiskSize() { return (fs::file_size(GLR_LOOPBACK_INSTALLER_PATH) + (48u << 20)) / PAGE * PAGE; }

    OfficialServer server{OfficialServer::ForLoopbackInstaller()};
    SmallFilesystem disk{DiskSize()};
    const std::string game = disk / "game";
};

TEST_P(FullDiskLoopback, FailsCleanlyKeepingTheOldInstallAndSucceedsOnceFreed) {
    const FullDiskCase& c = GetParam();
    SKIP_UNLESS_MOUNTED(disk);
    UnattendedInstaller installer(GLR_LOOPBACK_INSTALLER_PATH, game);
    ASSERT_EQ(installer.Run("--version 1.0", PLENTY_OF_SPACE), 0) << installer.Log();
    const std::string old = ListGameContents(game);
    ASSERT_EQ(old, ExpectedGameContents(FindPublishedVersion("1.0").game));

    // What the update needs: room for the manifests and state it keeps, for the downloaded files
    // (and the archives written whole while they download), then for the repacked archives while
    // the old ones still lie beside them. Measured on a copy.
    std::vector<std::string> archives;
    for (const GameZip& zip : FindPublishedVersion(TARGET).game) archives.push_back(zip.rel);
    uint64_t state = 0, downloaded = 0, repacked = 0, writtenWhileDownloading = 0;
    {
        ScopedTempDir reference;
        const std::string copy = reference / "game";
        ASSERT_EQ(RunCommand("cp -a " + ShellQuote(game) + " " + ShellQuote(copy) + " && echo ok"), "ok\n");
        UnattendedInstaller measure(GLR_LOOPBACK_INSTALLER_PATH, copy);
        measure.RemoveLogs();
        ASSERT_EQ(measure.Run("", PLENTY_OF_SPACE), 0) << measure.Log();
        downloaded = LoggedNumber(measure.Log(), "Starting installation: download", "Downloaded bytes: ");
        std::vector<std::string> added, changed;
        for (const std::string& rel : ListFilesBelow(copy)) {
            const bool isNew = !fs::exists(game + "/" + rel);
            if (rel.rfind(".ferry/", 0) == 0 && isNew)
                added.push_back(rel);
            else if (std::find(archives.begin(), archives.end(), rel) != archives.end() &&
                     (isNew || ReadFile(copy + "/" + rel) != ReadFile(game + "/" + rel)))
                changed.push_back(rel);
        }
        state = SpaceTaken(copy, added);
        std::vector<std::string> direct, rewritten;
        for (const std::string& rel : changed)
            (measure.Log().find(" as " + copy + "/" + rel + ", with ") != std::string::npos ? direct : rewritten)
                .push_back(rel);
        writtenWhileDownloading = SpaceTaken(copy, direct);
        repacked = SpaceTaken(copy, rewritten);
    }
    ASSERT_GT(downloaded, 4 * PAGE);
    // The downloads of archives written whole are in both figures: the room above the store's
    // peak is between (repacked - downloaded) / 2 and that plus downloaded, short of the repack.
    ASSERT_GT(repacked, 2 * downloaded);
    const uint64_t room = c.stage == Stage::Manifests ? state / 2
                          : c.stage == Stage::Download
                              ? state + downloaded / 2
                              : state + downloaded + writtenWhileDownloading + (repacked - downloaded) / 2;
    SCOPED_TRACE("state " + std::to_string(state) + ", downloaded " + std::to_string(downloaded) +
                 ", written while downloading " + std::to_string(writtenWhileDownloading) + ", repacked " +
                 std::to_string(repacked) + ", room left " + std::to_string(room));

    std::set<std::string> kept;
    {
        const std::set<std::string> before = ContentsHashes(game);
        const std::set<std::string> wanted = ContentsHashes(server.OfficialDir() + "/versions/" + TARGET);
        std::set_intersection(before.begin(), before.end(), wanted.begin(), wanted.end(),
                              std::inserter(kept, kept.end()));
    }

    installer.RemoveLogs();
    disk.LeaveFree(room);
    const int code = installer.Run("", PLENTY_OF_SPACE);
    const std::string log = installer.Log() + installer.Output();
    EXPECT_EQ(code, 3) << log;
    EXPECT_NE(ShownError(log).find("No space left on device"), std::string::npos) << log;
    const bool downloading = log.find("Starting installation: download") != std::string::npos;
    const bool repacking = log.find("Starting installation: repack") != std::string::npos;
    EXPECT_EQ(downloading, c.stage != Stage::Manifests) << log;
    EXPECT_EQ(repacking, c.stage == Stage::Repack) << log;
    EXPECT_EQ(log.find("Repacking finished"), std::string::npos) << log;

    EXPECT_EQ(Leftovers(game), std::vector<std::string>());
    EXPECT_EQ(TestArchivesWithUnzip(game), "");
    EXPECT_EQ(Listing(disk.path()), (std::vector<std::string>{SmallFilesystem::FILLER, "game"}));
    const std::string now = ListGameContents(game);
    if (now != old) {
        // Past the download, an old archive no target file needs may already be gone.
        EXPECT_TRUE(repacking) << "the download changed the old install";
        const std::set<std::string> left = ContentsHashes(game);
        EXPECT_TRUE(std::includes(left.begin(), left.end(), kept.begin(), kept.end()))
            << "files of " << TARGET << " that the old install had are lost";
    }

    // What the stopped run verified is not fetched again (this download is too small to keep
    // much: InstallResumeLoopback has a full-disk stop of a larger one).
    const std::set<std::string> keptDownloads = KeptDownloadHashes(game);
    const std::vector<size_t> requestsBefore = server.RequestCounts();
    disk.LeaveFree(0);
    installer.RemoveLogs();
    ASSERT_EQ(installer.Run("", PLENTY_OF_SPACE), 0) << installer.Log();
    EXPECT_EQ(Refetched(FilesRequested(server.RequestsSince(requestsBefore), server.PublishedRecords()), keptDownloads),
              std::vector<std::string>());
    if (!keptDownloads.empty()) {
        EXPECT_NE(installer.Log().find("Resuming: "), std::string::npos) << installer.Log();
    }
    EXPECT_EQ(ListGameContents(game), ExpectedGameContents(FindPublishedVersion(TARGET).game));
    EXPECT_EQ(TestArchivesWithUnzip(game), "");
    EXPECT_EQ(Leftovers(game), std::vector<std::string>());
    EXPECT_EQ(Listing(disk.path()), std::vector<std::string>{"game"});
}

INSTANTIATE_TEST_SUITE_P(Cases, FullDiskLoopback, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<FullDiskCase>& row) { return row.param.label; });

}  // namespace
