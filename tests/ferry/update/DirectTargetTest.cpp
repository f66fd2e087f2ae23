#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "ferry/base/FileUtils.h"
#include "ferry/base/Hash.h"
#include "ferry/base/Ini.h"
#include "ferry/update/DownloadStore.h"
#include "ferry/update/UpdateProcess.h"
#include "support/GameFixtures.h"
#include "support/HttpServers.h"
#include "support/TestSupport.h"
#include "support/ZipFixtures.h"

using namespace Ferry;
using namespace testing_support;

namespace {

GameFile F(const std::string& name, int method = 8) {
    GameFile file;
    file.name = name;
    file.contents = "contents of " + name + std::string(400 + name.size() * 13, 'q');
    file.method = method;
    file.level = 6;
    file.dosDate = 0x5A210000u;
    file.externalAttribs = 0x81A40000u;
    return file;
}

// Stored noise: as many bytes on the wire as in the file.
GameFile Noise(const std::string& name, size_t bytes) {
    GameFile file = F(name, 0);
    std::mt19937 random(uint32_t(name.size() * 7919));
    file.contents.resize(bytes);
    for (char& c : file.contents) c = char(random());
    return file;
}

Manifest AnalyzeDir(const std::string& dir, const GameVersion& game) {
    Manifest manifest;
    for (const GameZip& zip : game) manifest.AppendLocalZip(dir + "/" + zip.rel, dir, "game");
    return manifest;
}

// An installed version, and versions published on a real nginx below "served/<version>/".
class DirectRig {
public:
    explicit DirectRig(const NginxServer::Options& options = NginxServer::Options()) : nginx(served.path(), options) {}

    void Install(const GameVersion& game) {
        installed = game;
        WriteGame(game, root.path());
    }
    Manifest Publish(const std::string& version, const GameVersion& game) {
        WriteGame(game, served / version);
        Manifest manifest = AnalyzeDir(served / version, game);
        manifest.ReRoot(nginx.Url(version));
        remote.AppendManifest(manifest);
        return manifest;
    }
    // The target is what "v2" publishes, unless given otherwise.
    void Plan(const GameVersion& targetGame, UpdateType type = UpdateType::SameContents, const Manifest& kept = {}) {
        target = targetGame;
        ScopedTempDir dir;
        WriteGame(target, dir.path());
        Manifest provided = AnalyzeDir(root.path(), installed);
        provided.AppendManifest(remote);
        process = std::make_unique<UpdateProcess>();
        process->Init(AnalyzeDir(dir.path(), target), provided, root.path());
        process->AddKeptDownloads(kept);
        ASSERT_TRUE(process->DevelopPlan(type));
    }
    void Update(int threads, const ProgressCallback& progress = nullptr, OldFiles oldFiles = OldFiles::KeepReduced) {
        process->SetExecutor(testing_support::TestExecutor(threads));
        process->DownloadRemoteFiles(progress, nullptr, "test", false);
        process->RepackZips(nullptr, oldFiles);
    }
    std::string Path(const std::string& rel) const { return root / rel; }

    ScopedTempDir served, root;
    NginxServer nginx;
    GameVersion installed, target;
    Manifest remote;
    std::unique_ptr<UpdateProcess> process;
};

std::string RenamedLine(const std::string& root, const std::string& rel) {
    return "to " + root + "/" + rel + " without repacking...";
}

bool Logged(const CapturingLogger& log, const std::string& part) {
    for (const auto& line : log.lines)
        if (line.text.find(part) != std::string::npos)
            return true;
    return false;
}

const GameVersion OLD = {{"a.pk4", {F("x"), F("y", 0), F("gone"), F("z")}}};
const GameVersion NEW = {{"a.pk4", {F("x"), Noise("n1", 3000), F("y", 0), Noise("n2", 2000), F("z")}}};

// Local and downloaded files side by side in the target's order: the download is the target zip,
// renamed, byte for byte what the server publishes, with the same manifest for any thread count.
TEST(DirectTarget, StoreWrittenAsTheTargetIsRenamedNotRepacked) {
    std::string firstManifest;
    for (int threads : {1, 8}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        DirectRig rig;
        rig.Install(OLD);
        rig.Publish("v2", NEW);
        rig.Plan(NEW);
        CapturingLogger log;
        rig.Update(threads);
        const std::string r = rig.root.path();
        EXPECT_TRUE(Logged(log, "Writing the download of " + rig.nginx.Url("v2/a.pk4") + " as " + r +
                                    "/a.pk4, with 3 local files between"));
        EXPECT_TRUE(Logged(log, RenamedLine(r, "a.pk4")));
        EXPECT_FALSE(Logged(log, "Repacking "));
        EXPECT_EQ(ReadFile(rig.Path("a.pk4")), ReadFile(rig.served / "v2/a.pk4"));
        EXPECT_EQ(ListFilesBelow(r), (std::vector<std::string>{"__reduced__a.pk4", "a.pk4"}));
        // Only the two new files came over the wire.
        EXPECT_LT(rig.nginx.BodyBytesSent(), 6000u);
        const std::string manifest = FormatIniText(rig.process->GetProvidedManifest().WriteToIni());
        if (firstManifest.empty())
            firstManifest = manifest;
        EXPECT_EQ(manifest, firstManifest);
    }
}

// The same update built by the repack, from downloads kept earlier, ends with the same archive
// and the same manifest as the download written as the target.
TEST(DirectTarget, RenamedDownloadEqualsTheRepackedResult) {
    DirectRig direct;
    direct.Install(OLD);
    direct.Publish("v2", NEW);
    direct.Plan(NEW);
    direct.Update(4);

    DirectRig repacked;
    repacked.Install(OLD);
    repacked.Publish("v2", NEW);
    // A download of the new files alone, kept; the update then takes every file locally.
    repacked.Plan({{"a.pk4", {Noise("n1", 3000), Noise("n2", 2000)}}});
    repacked.process->DownloadRemoteFiles(nullptr, nullptr, "test", false);
    const std::string r = repacked.root.path();
    const Manifest kept = AnalyzeKeptDownloads(r, RecoverDownloadStore(r));
    ASSERT_EQ(kept.size(), 2);
    repacked.Plan(NEW, UpdateType::SameContents, kept);
    CapturingLogger log;
    repacked.Update(4);
    ASSERT_TRUE(Logged(log, "Repacking " + r + "/__repacked__a.pk4..."));

    EXPECT_EQ(ReadFile(direct.Path("a.pk4")), ReadFile(repacked.Path("a.pk4")));
    Manifest manifests[2] = {direct.process->GetProvidedManifest(), repacked.process->GetProvidedManifest()};
    for (Manifest& manifest : manifests) manifest.ReRoot("/root");
    EXPECT_EQ(manifests[0].size(), 5 + 1 + 5);  // the target's files, the reduced copy of gone, the remote ones
    EXPECT_EQ(FormatIniText(manifests[0].WriteToIni()), FormatIniText(manifests[1].WriteToIni()));
}

// Any plan the store cannot be the target of is built by the repack as before.
TEST(DirectTarget, OtherPlansFallBackToTheRepack) {
    struct Case {
        const char* name;
        GameVersion published2, published3, target;
        const char* logged;  // why, where the download was planned as the target
    };
    GameFile laterN1 = Noise("n1", 3000);
    laterN1.dosDate = 0x5B000000u;  // the mirror's header differs from the trusted one
    const std::vector<Case> cases = {
        {"remote files from two URLs",
         {{"a.pk4", {Noise("n1", 3000)}}},
         {{"a.pk4", {Noise("n2", 2000)}}},
         {{"a.pk4", {F("x"), Noise("n1", 3000), Noise("n2", 2000)}}},
         nullptr},
        {"the URL serves another target zip",
         {{"a.pk4", {Noise("n1", 3000), Noise("n2", 2000)}}},
         {},
         {{"a.pk4", {F("x"), Noise("n1", 3000)}}, {"b.pk4", {Noise("n2", 2000)}}},
         nullptr},
        {"a remote file used twice",
         {{"a.pk4", {Noise("n1", 3000)}}},
         {},
         {{"a.pk4", {F("x"), Noise("n1", 3000)}}, {"b.pk4", {Noise("n1", 3000)}}},
         nullptr},
        {"a local file to recompress",
         {{"a.pk4", {Noise("n1", 3000)}}},
         {},
         {{"a.pk4", {F("x", 0), Noise("n1", 3000)}}},
         nullptr},
        {"more bytes local than downloaded",
         {{"a.pk4", {Noise("n1", 100)}}},
         {},
         {{"a.pk4", {F("x"), Noise("n1", 100), F("y", 0), F("z")}}},
         nullptr},
        {"a download with another header",
         {{"a.pk4", {F("x"), laterN1}}},
         {},
         {{"a.pk4", {F("x"), Noise("n1", 3000), F("y", 0)}}},
         "arrives otherwise than"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DirectRig rig;
        rig.Install(OLD);
        rig.Publish("v2", c.published2);
        if (!c.published3.empty())
            rig.Publish("v3", c.published3);
        rig.Plan(c.target);
        CapturingLogger log;
        rig.Update(4, nullptr, OldFiles::Drop);
        const std::string r = rig.root.path();
        EXPECT_EQ(Logged(log, "Writing the download of"), c.logged != nullptr);
        if (c.logged) {
            EXPECT_TRUE(Logged(log, c.logged));
        }
        EXPECT_FALSE(Logged(log, RenamedLine(r, "a.pk4")));
        EXPECT_TRUE(Logged(log, "Repacking " + r + "/__repacked__a.pk4..."));
        EXPECT_EQ(ListGameContents(r), ExpectedGameContents(c.target));
        EXPECT_EQ(TestArchivesWithUnzip(r), "");
    }
}

// Flips one byte of y's stored data in the installed zip; returns the zip's bytes as they were.
std::string ChangeY(const std::string& zipPath) {
    const std::string original = ReadFile(zipPath);
    std::string bytes = original;
    const size_t at = bytes.find("contents of y");
    bytes[at + 3] ^= 0x20;
    WriteFile(zipPath, bytes);
    return original;
}

// An archive of stored files larger than a checkpoint: its download is read back in pieces while
// it goes on.
GameVersion BigArchive() {
    GameZip zip{"a.pk4", {}};
    for (int i = 0; i < 40; i++) {
        zip.files.push_back(F("big" + std::to_string(i), 0));
        zip.files.back().contents.resize(1u << 20, char('a' + i % 26));
    }
    return {zip};
}

// Read back beside the writing, the download renamed into place is the served archive byte for
// byte, with the same manifest for any thread count; a download kept by an earlier run carries no
// such reading and is read back whole before it takes the final name.
TEST(DirectTarget, RenamedDownloadIsReadBackBesideTheWritingOrWholeWhenKeptEarlier) {
    const GameVersion target = BigArchive();
    std::string firstManifest;
    for (int threads : {1, 8}) {
        for (bool resumed : {false, true}) {
            SCOPED_TRACE(std::string(resumed ? "kept by an earlier run" : "downloaded in this run") + ", threads " +
                         std::to_string(threads));
            DirectRig rig;
            rig.Publish("v2", target);
            rig.Plan(target);
            const std::string r = rig.root.path();
            if (resumed) {
                rig.process->DownloadRemoteFiles(nullptr, nullptr, "test", false);
                rig.Plan(target, UpdateType::SameContents, AnalyzeKeptDownloads(r, RecoverDownloadStore(r)));
            }
            CapturingLogger log;
            rig.Update(threads);
            EXPECT_TRUE(Logged(log, RenamedLine(r, "a.pk4")));
            if (resumed) {
                EXPECT_TRUE(Logged(log, "Reading back 40 of the 40 files of " + r + "/.ferry/downloads/"));
            }
            EXPECT_EQ(ReadFile(rig.Path("a.pk4")), ReadFile(rig.served / "v2/a.pk4"));
            Manifest provided = rig.process->GetProvidedManifest();
            provided.ReRoot("/root");
            const std::string manifest = FormatIniText(provided.WriteToIni());
            if (firstManifest.empty())
                firstManifest = manifest;
            EXPECT_EQ(manifest, firstManifest);
        }
    }
}

// A byte that differs on disk from what was downloaded, there before the flush that made it
// durable, fails the update with the file named, whether the reader beside the writing or the
// read-back at the rename finds it; nothing takes the final name.
TEST(DirectTarget, DataThatDiffersOnDiskAfterItsFlushFailsTheRename) {
    const GameVersion target = BigArchive();
    // Served slowly enough that progress is reported many times between the first file on disk
    // and the first checkpoint's flush, however fast the machine.
    NginxServer::Options slow;
    slow.limitRate = 16 << 20;
    for (int threads : {1, 8}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        DirectRig rig(slow);
        // Downloaded whole, the files go into the part file where the server has them.
        const FileMetainfo first = rig.Publish("v2", target)[0];
        rig.Plan(target);
        const std::string part = rig.Path(std::string(DOWNLOAD_STORE_DIR) + "/0_a.pk4.part");
        const uint64_t firstEnd = first.byterange[1];
        bool changed = false;
        // While the first checkpoint is off: the first file is in the part file, the flush that
        // covers it waits for some MB more (a quarter of a second at this rate).
        auto change = [&](double, const char*) {
            struct stat info;
            if (!changed && stat(part.c_str(), &info) == 0 && uint64_t(info.st_size) >= firstEnd) {
                StdioFileHolder file(fopen(part.c_str(), "r+b"));
                fseeko(file, off_t(firstEnd - 1), SEEK_SET);
                fputc('!', file);
                changed = true;
            }
            return 0;
        };
        std::string error;
        {
            CapturingLogger log;
            error = ErrorOf([&] { rig.Update(threads, change); });
        }
        ASSERT_TRUE(changed);
        EXPECT_NE(error.find(first.filename), std::string::npos) << error;
        EXPECT_FALSE(std::filesystem::exists(rig.Path("a.pk4")));
    }
}

// Stopped among the local copies (by a local file that changed): what was written before is
// kept, and the rerun fetches only what is missing and still ends with the target renamed.
TEST(DirectTarget, StopAmongTheLocalCopiesKeepsThemForTheRerun) {
    DirectRig rig;
    // n2 outweighs the kept n1, so that the rerun too writes the zip while it downloads.
    const GameVersion target = {{"a.pk4", {F("x"), Noise("n1", 300000), F("y", 0), Noise("n2", 400000), F("z")}}};
    rig.Install(OLD);
    rig.Publish("v2", target);
    rig.Plan(target);
    const std::string r = rig.root.path();
    const std::string original = ChangeY(rig.Path("a.pk4"));
    {
        CapturingLogger log;
        EXPECT_NE(ErrorOf([&] { rig.Update(8); }).find("changed since it was analysed"), std::string::npos);
    }
    WriteFile(rig.Path("a.pk4"), original);

    const std::vector<std::string> kept = RecoverDownloadStore(r);
    ASSERT_EQ(kept.size(), 1u);
    const Manifest keptFiles = AnalyzeKeptDownloads(r, kept);
    std::vector<std::string> names;
    for (int i = 0; i < keptFiles.size(); i++) names.push_back(keptFiles[i].filename);
    EXPECT_EQ(names, (std::vector<std::string>{"x", "n1"}));

    const uint64_t sentBefore = rig.nginx.BodyBytesSent();
    rig.Plan(target, UpdateType::SameContents, keptFiles);
    CapturingLogger log;
    rig.Update(8);
    EXPECT_TRUE(Logged(log, RenamedLine(r, "a.pk4")));
    EXPECT_EQ(ReadFile(rig.Path("a.pk4")), ReadFile(rig.served / "v2/a.pk4"));
    // n2, and nothing of n1 again.
    const uint64_t rerunBytes = rig.nginx.BodyBytesSent() - sentBefore;
    EXPECT_GT(rerunBytes, 400000u);
    EXPECT_LT(rerunBytes, 400000u + 4096);
}

// A local file that changed after the analysis is refused by its hash before anything of it is
// written; the old install stays as it was and nothing takes a final name.
TEST(DirectTarget, LocalFileChangedSinceTheAnalysisIsRefused) {
    for (int threads : {1, 8}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        DirectRig rig;
        rig.Install(OLD);
        rig.Publish("v2", NEW);
        rig.Plan(NEW);
        const size_t at = ChangeY(rig.Path("a.pk4")).find("contents of y");
        const std::string bytes = ReadFile(rig.Path("a.pk4"));
        const std::string changed = Hasher().Update(bytes.data() + at, F("y").contents.size()).Finalize().Hex();

        std::string error;
        {
            CapturingLogger log;
            error = ErrorOf([&] { rig.Update(threads); });
        }
        EXPECT_NE(error.find("Local file " + rig.Path("a.pk4") +
                             "||y changed since it was analysed: hash of its data "
                             "is " +
                             changed + " instead of "),
                  std::string::npos)
            << error;
        EXPECT_EQ(ReadFile(rig.Path("a.pk4")), bytes);
        EXPECT_FALSE(std::filesystem::exists(rig.Path("__repacked__a.pk4")));
    }
}

}  // namespace
