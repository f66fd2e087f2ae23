// Updates into a small filesystem that runs out of space: while the downloaded files are
// written, while the archives are repacked, and while the library writes its own files.
// Every failure must be a clear error that loses nothing of the previous install.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ferry/base/Hash.h"
#include "ferry/base/Ini.h"
#include "ferry/manifest/ChecksummedZip.h"
#include "ferry/manifest/IniZipped.h"
#include "ferry/manifest/Manifest.h"
#include "support/GameFixtures.h"
#include "support/HttpServers.h"
#include "support/SmallFilesystem.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace {

constexpr uint64_t PAGE = SmallFilesystem::PAGE;

std::map<std::string, std::string> Snapshot(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const std::string& rel : ListFilesBelow(dir))
        if (rel != ".filler")
            files[rel] = ReadFile(dir + "/" + rel);
    return files;
}

bool HasFileWithPrefix(const std::string& dir, const std::string& prefix) {
    for (const std::string& rel : ListFilesBelow(dir)) {
        const size_t slash = rel.rfind('/');
        if (rel.compare(slash == std::string::npos ? 0 : slash + 1, prefix.size(), prefix) == 0)
            return true;
    }
    return false;
}

struct ToolResult {
    int status;
    std::string output;
};

ToolResult RunFerry(const std::string& args) {
    ToolResult result;
    result.output = RunCommand(std::string(FERRY_TOOL_PATH) + " " + args + " 2>&1", &result.status);
    return result;
}

Ferry::Manifest AnalyzeGame(const std::string& dir, const GameVersion& game) {
    Ferry::Manifest manifest;
    for (const GameZip& zip : game) manifest.AppendLocalZip(dir + "/" + zip.rel, dir, "game");
    return manifest;
}

const std::vector<std::string> V1_ZIPS = {"base/pak000.pk4",           "base/pak001.pk4", "base/maps/maps.pk4",
                                          "fms/mission1/mission1.pk4", "base/legacy.pk4", "base/dupes.pk4"};

class FullDisk : public ::testing::Test {
protected:
    FullDisk() : nginx(served.path()) {}
    void SetUp() override {
        WriteGame(v2, served / "v2");
        Ferry::WriteIniFile((served / "v2/manifest.iniz").c_str(), AnalyzeGame(served / "v2", v2).WriteToIni());
    }
    ToolResult UpdateToV2() {
        std::string args = "update " + ShellQuote(disk.path()) + " --target " +
                           ShellQuote(nginx.Url("v2/manifest.iniz")) + " --provided " +
                           ShellQuote(nginx.Url("v2/manifest.iniz") + "@" + nginx.Url("v2"));
        for (const std::string& zip : V1_ZIPS) args += " --managed " + zip;
        return RunFerry(args);
    }

    GameVersion v1 = SyntheticGame(1), v2 = SyntheticGame(2);
    ScopedTempDir served;
    NginxServer nginx;
    SmallFilesystem disk{8u << 20};
};

// Contents digests of every file in the archives below `dir`, by an independent reading.
std::set<std::string> ContentsHashes(const std::string& dir) {
    std::set<std::string> hashes;
    std::istringstream lines(ListGameContents(dir));
    for (std::string line; std::getline(lines, line);) hashes.insert(line.substr(line.rfind(' ') + 1));
    return hashes;
}

bool InStore(const std::string& rel) {
    return rel.rfind(".ferry/downloads/", 0) == 0;
}

std::map<std::string, std::string> WithoutStore(std::map<std::string, std::string> files) {
    for (auto it = files.begin(); it != files.end();) it = InStore(it->first) ? files.erase(it) : std::next(it);
    return files;
}

// With more and more room, short of what the update needs, every attempt fails while writing
// downloaded files or repacked archives. Each one says the disk is full and leaves no broken
// archive under a final name; `ferry clean` then leaves only whole archives that still hold every
// file of the target the old install had (what only the old version needed goes with the
// reduced copies, by design); a failure during the download changes nothing but the download
// store, which keeps what was verified. With room enough, the update goes on from what the last
// failure left and succeeds.
TEST_F(FullDisk, UpdateRunningOutOfSpaceFailsCleanlyAndSucceedsWithRoom) {
    SKIP_UNLESS_MOUNTED(disk);
    WriteGame(v1, disk.path());
    const std::map<std::string, std::string> before = Snapshot(disk.path());
    std::set<std::string> kept;
    {
        const std::set<std::string> old = ContentsHashes(disk.path()), wanted = ContentsHashes(served / "v2");
        std::set_intersection(old.begin(), old.end(), wanted.begin(), wanted.end(), std::inserter(kept, kept.end()));
    }

    int duringDownload = 0, duringRepack = 0;
    bool succeeded = false;
    for (uint64_t room = PAGE; room < disk.FreeBytes() && !succeeded; room *= 2) {
        SCOPED_TRACE("free bytes: " + std::to_string(room));
        disk.LeaveFree(room);
        ToolResult result = UpdateToV2();
        succeeded = result.status == 0;
        if (succeeded)
            break;
        EXPECT_EQ(result.status, 1) << result.output;
        EXPECT_NE(result.output.find("No space left on device"), std::string::npos) << result.output;
        const bool repacking =
            HasFileWithPrefix(disk.path(), "__repacked__") || HasFileWithPrefix(disk.path(), "__reduced__");
        (repacking ? duringRepack : duringDownload)++;
        for (const std::string& rel : ListFilesBelow(disk.path())) {
            // The store's part files and journals are no zips; its sealed ones are.
            const bool unsealed = InStore(rel) && rel.compare(rel.size() - 5, 5, ".kept") != 0;
            if (rel.find("__") == std::string::npos && rel != ".filler" && !unsealed) {
                EXPECT_EQ(RunCommand("unzip -tq " + ShellQuote(disk / rel) + " >/dev/null 2>&1; echo $?"), "0\n")
                    << rel;
            }
        }

        disk.LeaveFree(0);
        // Told what the update was, clean knows the temporaries of the archives only v2 has.
        std::string cleanArgs =
            "clean " + ShellQuote(disk.path()) + " --target " + ShellQuote(nginx.Url("v2/manifest.iniz"));
        for (const std::string& zip : V1_ZIPS) cleanArgs += " --managed " + zip;
        ToolResult clean = RunFerry(cleanArgs);
        EXPECT_EQ(clean.status, 0) << clean.output;
        EXPECT_EQ(TestArchivesWithUnzip(disk.path()), "") << result.output << clean.output;
        if (repacking) {
            const std::set<std::string> now = ContentsHashes(disk.path());
            EXPECT_TRUE(std::includes(now.begin(), now.end(), kept.begin(), kept.end())) << result.output;
        } else {
            EXPECT_TRUE(WithoutStore(Snapshot(disk.path())) == before) << result.output;
        }
        if (HasFailure())
            return;
    }
    EXPECT_GT(duringDownload, 0);
    EXPECT_GT(duringRepack, 0);
    ASSERT_TRUE(succeeded);
    EXPECT_EQ(TestArchivesWithUnzip(disk.path()), "");
    EXPECT_EQ(ListGameContents(disk.path()), ExpectedGameContents(v2));
}

// The library's own writes into a full filesystem: each fails with the reason, and a file
// replaced only once complete (a checksummed zip such as manifest.iniz) keeps its old contents.
TEST(FullDiskLibrary, WritesOnAFullDiskReportItAndKeepWhatWasThere) {
    SmallFilesystem disk(1u << 20);
    SKIP_UNLESS_MOUNTED(disk);
    const std::string manifest = disk / "manifest.iniz";
    const Ferry::IniData small = {{"File a.pk4||b", {{"package", "old"}}}};
    Ferry::WriteIniFile(manifest.c_str(), small);
    const std::string before = ReadFile(manifest);

    // Random hex does not compress below the room that is left.
    std::string big;
    for (uint32_t i = 0; big.size() < (256u << 10); i++) big += Ferry::Hasher().Update(&i, sizeof(i)).Finalize().Hex();
    const Ferry::IniData large = {{"File a.pk4||b", {{"package", big}}}};
    disk.LeaveFree(16u << 10);

    EXPECT_EQ(ErrorOf([&] { Ferry::WriteIniFile(manifest.c_str(), large); }),
              "Failed to write zip file " + manifest + ".__temp__: No space left on device");
    EXPECT_TRUE(ReadFile(manifest) == before);
    EXPECT_EQ(ListFilesBelow(disk.path()), (std::vector<std::string>{".filler", "manifest.iniz"}));
    EXPECT_EQ(Ferry::ReadIniFile(manifest.c_str()), small);

    const std::string plain = disk / "lastscan.ini";
    EXPECT_EQ(ErrorOf([&] { Ferry::WriteIniFile(plain.c_str(), large); }),
              "Failed to write file \"" + plain + "\" (error 28: No space left on device)");
}

}  // namespace
