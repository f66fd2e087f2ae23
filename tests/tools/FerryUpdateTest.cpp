#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>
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

const GameFile BROKEN_JUNK{"zz/junk.bin", JUNK, 0};  // no target wants it; its data is broken below

// KEPT under another name, the lookalike of WANTED under its own name, and the junk.
GameZip MixedOldArchive(const std::string& rel) {
    return {rel, {GameFile{"moved/kept.bin", KEPT, 0}, GameFile{"wanted.bin", LOOKALIKE, 0}, BROKEN_JUNK}};
}

// The new archive already in place, but for the junk after its files.
GameZip TargetWithJunk() {
    GameZip zip = NewVersion()[0];
    zip.files.push_back(BROKEN_JUNK);
    return zip;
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

// Only the old entries that may be a target file are read: one with a target's contents is used,
// one that merely shares a target's size and CRC is found different and the file downloaded, and
// a broken entry no target wants neither fails the analysis nor lands anywhere, not even in an
// archive that holds the target's files in place beside it. The same on one thread and many,
// whether the update may rewrite the old archive or must leave it alone.
TEST(FerryUpdate, ReadsOnlyOldEntriesThatMayBeTargetFiles) {
    Mirror mirror;
    const GameVersion v2 = NewVersion();
    mirror.Publish("v2", v2);
    const Ferry::Manifest published = AnalyzeGame(mirror.served / "v2", v2);
    auto bytesOf = [&](const std::vector<std::string>& names) {
        unsigned long long bytes = 0;
        for (int i = 0; i < published.size(); i++)
            if (std::find(names.begin(), names.end(), published[i].filename) != names.end())
                bytes += published[i].compressedSize;
        return bytes;
    };
    struct Case {
        const char* name;
        GameZip old;
        bool managed;
        std::vector<std::string> inPlace, copied, downloaded;
    };
    const Case cases[] = {
        {"old archive the update replaces",
         MixedOldArchive("base/old.pk4"),
         true,
         {},
         {"kept.bin"},
         {"fresh.bin", "wanted.bin"}},
        {"player's archive it leaves alone",
         MixedOldArchive("mods/theirs.zip"),
         false,
         {},
         {"kept.bin"},
         {"fresh.bin", "wanted.bin"}},
        {"target archive with junk after its files",
         TargetWithJunk(),
         true,
         {"fresh.bin", "kept.bin", "wanted.bin"},
         {},
         {}},
    };
    for (const Case& c : cases) {
        const std::string expectedPlan = PlanLine("In place:", int(c.inPlace.size()), bytesOf(c.inPlace)) +
                                         PlanLine("Copied locally:", int(c.copied.size()), bytesOf(c.copied)) +
                                         PlanLine("To download:", int(c.downloaded.size()), bytesOf(c.downloaded)) +
                                         PlanLine("Missing:", 0, 0);
        for (const char* threads : {"1", "4"}) {
            SCOPED_TRACE(std::string(c.name) + ", threads " + threads);
            ScopedTempDir root;
            WriteGame({c.old}, root.path());
            BreakStoredData(root / c.old.rel, BROKEN_JUNK.name);
            const std::string old = ReadFile(root / c.old.rel);
            const size_t requestsBefore = mirror.nginx.Requests().size();
            ToolResult result = RunFerry("update " + ShellQuote(root.path()) + " --target " +
                                         ShellQuote(mirror.ManifestUrl("v2")) + " " + mirror.Provided("v2") +
                                         (c.managed ? ManagedArgs({c.old.rel}) : "") + " --threads " + threads);
            ASSERT_EQ(result.status, 0) << result.output;
            EXPECT_NE(result.output.find(expectedPlan), std::string::npos) << result.output;
            EXPECT_EQ(result.output.find("Skipping"), std::string::npos) << result.output;
            // The analysis counts the bytes it read, which leave the junk out.
            std::smatch analysed;
            ASSERT_TRUE(std::regex_search(result.output, analysed, std::regex(R"((^|\n)Analysed ([0-9.]+) kB in )")))
                << result.output;
            EXPECT_LT(std::stod(analysed[2]) * 1000, double(JUNK.size()));
            // The manifest named as target and as provided is fetched once.
            std::vector<HttpRequestRecord> requests = mirror.nginx.Requests();
            EXPECT_EQ(std::count_if(requests.begin() + long(requestsBefore), requests.end(),
                                    [](const HttpRequestRecord& r) { return r.path == "/v2/manifest.iniz"; }),
                      1);

            // What the new archive holds is the target's, read independently; the junk is nowhere.
            if (!c.managed) {
                EXPECT_TRUE(ReadFile(root / c.old.rel) == old);
                std::filesystem::remove(root / c.old.rel);
            }
            EXPECT_EQ(ListGameContents(root.path()), ExpectedGameContents(v2));
            EXPECT_EQ(ListFilesBelow(root.path()), (std::vector<std::string>{"base/new.pk4", "manifest.iniz"}));
        }
    }
}

}  // namespace

// A damaged entry of an archive the update rewrites is fetched again like a missing file: found
// by the usual reading of the entries that may be target files, and by --force-scan, which reads
// every entry; one damaged entry or several.
TEST(FerryUpdate, DamagedEntriesAreFetchedAgain) {
    Mirror mirror;
    const GameVersion v2 = NewVersion();
    mirror.Publish("v2", v2);
    struct Case {
        const char* name;
        std::vector<std::string> damaged;
        bool forceScan;
        std::string message;
    };
    const Case cases[] = {
        {"one entry", {"kept.bin"}, false, "base/new.pk4: kept.bin is damaged (Minizip error -105"},
        {"two entries", {"kept.bin", "wanted.bin"}, false, "base/new.pk4: wanted.bin is damaged (Minizip error -105"},
        {"one entry, force scan",
         {"kept.bin"},
         true,
         "Warning: base/new.pk4: 1 damaged file, to be downloaded again: kept.bin"},
        {"two entries, force scan",
         {"kept.bin", "wanted.bin"},
         true,
         "Warning: base/new.pk4: 2 damaged files, to be downloaded again: kept.bin, wanted.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTempDir root;
        WriteGame(v2, root.path());
        for (const std::string& name : c.damaged) BreakStoredData(root / "base/new.pk4", name);
        ToolResult result =
            RunFerry("update " + ShellQuote(root.path()) + " --target " + ShellQuote(mirror.ManifestUrl("v2")) + " " +
                     mirror.Provided("v2") + ManagedArgs({"base/new.pk4"}) + (c.forceScan ? " --force-scan" : ""));
        ASSERT_EQ(result.status, 0) << result.output;
        EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
        EXPECT_NE(result.output.find(PlanLine("In place:", 3 - int(c.damaged.size()), 0).substr(0, 30)),
                  std::string::npos)
            << result.output;
        EXPECT_EQ(result.output.find("ERROR"), std::string::npos) << result.output;
        EXPECT_EQ(ListGameContents(root.path()), ExpectedGameContents(v2));
    }
}

// A manifest whose answer never ends, as the target or a provided manifest, is refused at the
// manifest limit while it is written to disk, the tool's memory staying far below that limit.
TEST(FerryUpdate, EndlessManifestIsRefusedAtItsLimitWithBoundedMemory) {
    Mirror mirror;
    mirror.Publish("v2", NewVersion());
    FaultServer faults(mirror.served.path());
    const std::string endless = faults.Url("endless200", "v2/manifest.iniz");
    const std::string refusal = "Response from URL " + endless + " exceeds 134217728 bytes";
    const std::vector<std::string> commands = {
        "--target " + ShellQuote(endless) + " " + mirror.Provided("v2"),
        "--target " + ShellQuote(mirror.ManifestUrl("v2")) + " --provided " +
            ShellQuote(endless + "@" + mirror.nginx.Url("v2")),
    };
    for (const std::string& args : commands) {
        SCOPED_TRACE(args);
        ScopedTempDir root, report;
        const std::string before = ListGameContents(root.path());
        int status = -1;
        const std::string output = RunCommand(PeakMemoryWrapper(report / "peak") + " " + FERRY_TOOL_PATH + " update " +
                                                  ShellQuote(root.path()) + " " + args + " 2>&1",
                                              &status);
        EXPECT_NE(status, 0) << output;
        EXPECT_NE(output.find(refusal), std::string::npos) << output;
        const long peakKb = ReadPeakMemoryKb(report / "peak");
        EXPECT_GT(peakKb, 0);
        if (PEAK_MEMORY_MEANINGFUL) {
            EXPECT_LT(peakKb, 200 * 1024) << "peak resident memory in KiB";
        }
        EXPECT_EQ(ListGameContents(root.path()), before);
    }
}

// A mistyped ROOT fails before anything is fetched or made; --create makes it and installs there.
TEST(FerryUpdate, RootMustExistUnlessCreateIsGiven) {
    Mirror mirror;
    const GameVersion v2 = NewVersion();
    mirror.Publish("v2", v2);
    ScopedTempDir parent;
    const std::string root = parent / "a/b";
    const std::string args = " --target " + ShellQuote(mirror.ManifestUrl("v2")) + " " + mirror.Provided("v2");

    const size_t requestsBefore = mirror.nginx.Requests().size();
    ToolResult refused = RunFerry("update " + ShellQuote(root) + args);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.output.find("ERROR: Root " + root + " is not a directory (--create makes a new one)"),
              std::string::npos)
        << refused.output;
    EXPECT_EQ(ListFilesBelow(parent.path()), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(parent / "a"));
    EXPECT_EQ(mirror.nginx.Requests().size(), requestsBefore);

    ToolResult created = RunFerry("update " + ShellQuote(root) + " --create" + args);
    ASSERT_EQ(created.status, 0) << created.output;
    EXPECT_EQ(ListGameContents(root), ExpectedGameContents(v2));
}
