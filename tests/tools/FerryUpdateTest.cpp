#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "ferry/update/UpdateTestHelpers.h"
#include "support/ZipFixtures.h"

using namespace testing_support;
using namespace update_test;

namespace {

uint32_t Crc32Of(const std::string& text) {
    return uint32_t(crc32(0L, reinterpret_cast<const Bytef*>(text.data()), uInt(text.size())));
}

const std::string KEPT = "kept file " + std::string(3000, 'k');
const std::string FRESH = "fresh file " + std::string(2000, 'f');
const std::string WANTED = "wanted file " + std::string(4000, 'w');
// Size and CRC of WANTED, other contents: only its hash tells them apart.
const std::string LOOKALIKE = WithCrc32("lookalike " + std::string(WANTED.size() - 10, 'L'), Crc32Of(WANTED));
const std::string JUNK = "unwanted file " + std::string(50000, 'j');

GameVersion NewVersion() {
    return {{"base/new.pk4",
             {GameFile{"fresh.bin", FRESH, 8}, GameFile{"kept.bin", KEPT, 0}, GameFile{"wanted.bin", WANTED, 0}}}};
}

// The old archive: KEPT under another name, the lookalike of WANTED under its own, and a file
// no target wants, whose data is then broken so that reading it fails its CRC check.
GameZip OldArchive(const std::string& rel) {
    return {rel,
            {GameFile{"junk.bin", JUNK, 0}, GameFile{"moved/kept.bin", KEPT, 0}, GameFile{"wanted.bin", LOOKALIKE, 0}}};
}

void BreakStoredData(const std::string& path, const std::string& name) {
    std::string archive = ReadFile(path);
    size_t local = archive.find(name);  // the local header's copy of the name comes first
    ASSERT_NE(local, std::string::npos);
    archive[local + name.size() + 100] ^= 0x55;
    WriteFile(path, archive);
}

std::string PlanLine(const char* label, int files, unsigned long long bytes) {
    char line[100];
    snprintf(line, sizeof(line), "%-16s %7d files %14llu bytes\n", label, files, bytes);
    return line;
}

// Only the old entries that may be a target file are read: one with a target's contents is copied,
// one that merely shares a target's size and CRC is found different and the file downloaded, and
// a broken entry no target wants neither fails the analysis nor lands anywhere. The same on one
// thread and many, whether the update may rewrite the old archive or must leave it alone.
TEST(FerryUpdate, ReadsOnlyOldEntriesThatMayBeTargetFiles) {
    struct Case {
        const char* name;
        std::string oldArchive;
        bool managed;
    };
    const Case cases[] = {
        {"old archive the update replaces", "base/old.pk4", true},
        {"player's archive it leaves alone", "mods/theirs.zip", false},
    };
    Mirror mirror;
    const GameVersion v2 = NewVersion();
    mirror.Publish("v2", v2);
    const Ferry::Manifest published = AnalyzeGame(mirror.served / "v2", v2);
    auto compressedSize = [&](const std::string& name) {
        for (int i = 0; i < published.size(); i++)
            if (published[i].filename == name)
                return (unsigned long long)published[i].compressedSize;
        return 0ull;
    };
    const std::string expectedPlan =
        PlanLine("In place:", 0, 0) + PlanLine("Copied locally:", 1, compressedSize("kept.bin")) +
        PlanLine("To download:", 2, compressedSize("fresh.bin") + compressedSize("wanted.bin")) +
        PlanLine("Missing:", 0, 0);
    for (const Case& c : cases) {
        for (const char* threads : {"1", "4"}) {
            SCOPED_TRACE(std::string(c.name) + ", threads " + threads);
            ScopedTempDir root;
            WriteGame({OldArchive(c.oldArchive)}, root.path());
            BreakStoredData(root / c.oldArchive, "junk.bin");
            const std::string old = ReadFile(root / c.oldArchive);
            ToolResult result = RunFerry("update " + ShellQuote(root.path()) + " --target " +
                                         ShellQuote(mirror.ManifestUrl("v2")) + " " + mirror.Provided("v2") +
                                         (c.managed ? ManagedArgs({c.oldArchive}) : "") + " --threads " + threads);
            ASSERT_EQ(result.status, 0) << result.output;
            EXPECT_NE(result.output.find(expectedPlan), std::string::npos) << result.output;
            EXPECT_EQ(result.output.find("Skipping"), std::string::npos) << result.output;

            // What the new archive holds is the target's, read independently; the junk is nowhere.
            if (c.managed) {
                EXPECT_FALSE(std::filesystem::exists(root / c.oldArchive));
            } else {
                EXPECT_TRUE(ReadFile(root / c.oldArchive) == old);
                std::filesystem::remove(root / c.oldArchive);
            }
            EXPECT_EQ(ListGameContents(root.path()), ExpectedGameContents(v2));
            EXPECT_EQ(ListFilesBelow(root.path()), (std::vector<std::string>{"base/new.pk4", "manifest.iniz"}));
        }
    }
}

}  // namespace
