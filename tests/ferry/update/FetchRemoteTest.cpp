/*
 * Drives an update's download stage end to end against a real local HTTP server, checking the
 * files on disk, the plan and the errors. A test publishes archives, describes the wanted state as
 * a manifest, then calls Init, DevelopPlan and DownloadRemoteFiles on one process object, in that
 * order, since each step works on what the previous one left there. Fetched files end up in
 * numbered kept zips below the root, and the plan's matches switch from the remote entry to the
 * local copy. The last test carries on through repacking to the final manifest and cleanup.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ferry/base/FileUtils.h"
#include "ferry/base/Hash.h"
#include "ferry/base/Ini.h"
#include "ferry/base/Path.h"
#include "ferry/manifest/IniZipped.h"
#include "ferry/update/DownloadStore.h"
#include "ferry/update/FinishUpdate.h"
#include "ferry/update/UpdateProcess.h"
#include "support/GameFixtures.h"
#include "support/HttpServers.h"
#include "support/TestSupport.h"
#include "support/ZipFixtures.h"

using namespace Ferry;
using namespace testing_support;

namespace {

// The contents depend on the name alone, so two calls with one name match by contents whatever
// their level. The length varies too: "a" gives 11 + 1 + 500 + 31 = 543 bytes, "a25" gives 11 + 3
// + 500 + 93 = 607. The fixed date and attributes keep repeated builds of an entry alike.
GameFile F(const std::string& name, int level = 9) {
    GameFile file;
    file.name = name;
    file.contents = "payload of " + name + std::string(500 + name.size() * 31, 'z');
    file.level = level;
    file.dosDate = 0x5A210000u;
    file.externalAttribs = 0x81A40000u;
    file.internalAttribs = 1;
    return file;
}

// Appends the zips in the order the game lists them. Tests index into the result on that basis,
// for example entry 25 for the 26th file of the first zip.
Manifest AnalyzeDir(const std::string& dir, const GameVersion& game) {
    Manifest manifest;
    for (const GameZip& zip : game) manifest.AppendLocalZip(dir + "/" + zip.rel, dir, "");
    return manifest;
}

// A mirror on a real nginx with versions of archives below "served/<version>/".
class FetchRig {
public:
    // The server is given the path of `served`, so that directory has to be constructed first; the
    // declaration order of the members below ensures it.
    FetchRig() : nginx(served.path()) {}
    // The analysis runs on the local copy, and only then are the paths moved to the server's URL.
    // The manifest therefore keeps the hashes and ranges from this moment, and a test that alters
    // the served zip afterwards makes the mirror disagree with it.
    Manifest Publish(const std::string& version, const GameVersion& game) {
        WriteGame(game, served / version);
        Manifest manifest = AnalyzeDir(served / version, game);
        manifest.ReRoot(nginx.Url(version));
        return manifest;
    }
    // Builds the game in a directory that lasts only for this call, so the result describes what
    // is wanted and is no source to read files from.
    Manifest TargetOf(const GameVersion& game) {
        ScopedTempDir dir;
        WriteGame(game, dir.path());
        return AnalyzeDir(dir.path(), game);
    }

    // Members are constructed in this order and destroyed in reverse: the process goes first, then
    // the server, and the directories they use last.
    ScopedTempDir served, root;
    NginxServer nginx;
    UpdateProcess process;
};

using Reports = std::vector<std::pair<double, std::string>>;
// Holds a reference to the caller's vector, which must outlive the callback. Returning 0 lets the
// work continue; the interruption tests return 1 to stop it. The message is copied into a string,
// so its pointer need not stay valid.
ProgressCallback Recorder(Reports& reports) {
    return [&reports](double fraction, const char* message) {
        reports.emplace_back(fraction, message);
        return 0;
    };
}

TEST(FetchRemote, PlanWithoutRemoteSourcesSendsNothing) {
    FetchRig rig;
    GameVersion game = {{"a.pk4", {F("x")}}};
    WriteGame(game, rig.root.path());
    // The provided manifest lists only zips already in the root, so every match of the plan is
    // local.
    rig.process.Init(rig.TargetOf(game), AnalyzeDir(rig.root.path(), game), rig.root.path());
    ASSERT_TRUE(rig.process.DevelopPlan(UpdateType::SameContents));
    Reports download, verify;
    EXPECT_EQ(rig.process.DownloadRemoteFiles(Recorder(download), Recorder(verify), "test", false), 0u);
    // The start and finish reports come even when there is nothing to do, with no report in
    // between.
    EXPECT_EQ(download, (Reports{{0.0, "Downloading started"}, {1.0, "Downloading finished"}}));
    EXPECT_EQ(verify, (Reports{{0.0, "Verifying started"}, {1.0, "Verifying finished"}}));
    EXPECT_TRUE(rig.nginx.Requests().empty());
}

// The kept name is a number plus the archive's file name without its directory, so "base/core.pk4"
// and "core.pk4" both map to this path in an empty store.
const std::string KEPT_CORE = std::string(DOWNLOAD_STORE_DIR) + "/0_core.pk4.kept";

// The kept zip's entries as Python's zipfile reads them: "name offset".
std::vector<std::string> EntriesOf(const std::string& zip) {
    std::vector<std::string> lines;
    for (const ZipEntryView& entry : ReadZipWithPython(zip))
        lines.push_back(entry.name + " " + std::to_string(entry.headerOffset));
    return lines;
}

TEST(FetchRemote, NeededFilesLandBackToBackAndVerified) {
    FetchRig rig;
    // The levels of b and d are repeated in the target below, because a bitwise exact plan needs
    // equal compressed bytes and not just equal contents.
    GameVersion published = {{"base/core.pk4", {F("a"), F("b", 1), F("c"), F("d", 0)}}};
    Manifest remote = rig.Publish("v2", published);
    // b is needed twice, a not at all.
    GameVersion target = {{"base/core.pk4", {F("d", 0), F("b", 1)}}, {"other.pk4", {F("b", 1), F("c")}}};
    rig.process.Init(rig.TargetOf(target), remote, rig.root.path());
    ASSERT_TRUE(rig.process.DevelopPlan(UpdateType::BitwiseExact));
    uint64_t received = rig.process.DownloadRemoteFiles(nullptr, nullptr, "test", false);
    EXPECT_GT(received, 0u);

    std::string r = rig.root.path();
    EXPECT_EQ(ListFilesBelow(r), std::vector<std::string>{KEPT_CORE});
    EXPECT_EQ(UnzipTestExitCode(r + "/" + KEPT_CORE), 0);
    EXPECT_EQ(rig.nginx.Requests(1).size(), 1u);  // one multi-range request

    const Manifest& provided = rig.process.GetProvidedManifest();
    // Four published entries come first, then one appended entry for each fetched file. b is
    // fetched once although two target files need it, hence three and not four.
    ASSERT_EQ(provided.size(), 4 + 3);
    uint32_t expectedBegin = 0;
    // The copies follow the published archive's order, not the target's, which is d, b, b, c.
    const char* order[] = {"b", "c", "d"};
    std::vector<std::string> expectedEntries;
    for (int i = 0; i < 3; i++) {
        const FileMetainfo& copy = provided[4 + i];
        EXPECT_EQ(copy.filename, order[i]);
        EXPECT_EQ(copy.location, FileLocation::Local);
        EXPECT_EQ(copy.zipPath->rel, KEPT_CORE);
        EXPECT_EQ(copy.byterange[0], expectedBegin);
        expectedEntries.push_back(std::string(order[i]) + " " + std::to_string(expectedBegin));
        // Each copy has to begin exactly where the one before it ended, starting at offset 0, so a
        // gap or an overlap in the kept zip fails the next round.
        expectedBegin = copy.byterange[1];
    }
    EXPECT_EQ(EntriesOf(r + "/" + KEPT_CORE), expectedEntries);
    // Analyses the kept zip afresh from disk, so the hashes recorded in the plan are compared with
    // what was really written.
    Manifest kept;
    kept.AppendLocalZip(r + "/" + KEPT_CORE, r, "");
    ASSERT_EQ(kept.size(), 3);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(kept[i].contentsHash, provided[4 + i].contentsHash);
        EXPECT_EQ(kept[i].compressedHash, provided[4 + i].compressedHash);
    }
    for (int m = 0; m < rig.process.MatchCount(); m++)
        EXPECT_EQ(rig.process.GetMatch(m).provided->location, FileLocation::Local);
    // Matches follow the target's order: 1 is b in core.pk4 and 2 is b in other.pk4. Both must
    // point to the same provided entry, the single fetched copy.
    EXPECT_EQ(rig.process.GetMatch(1).provided, rig.process.GetMatch(2).provided);
    EXPECT_EQ(rig.process.GetManagedZips().count(r + "/" + KEPT_CORE), 1u);
}

// Old-style temporary names and earlier kept downloads are never written to.
TEST(FetchRemote, DownloadsTakeNamesOfTheirOwn) {
    FetchRig rig;
    Manifest remote = rig.Publish("v1", {{"base/core.pk4", {F("a")}}});
    remote.AppendManifest(rig.Publish("v2", {{"base/core.pk4", {F("b")}}}));
    std::string r = rig.root.path();
    // Only the parent directories are made; the "x" gives the call a file name and never exists,
    // as the listing below confirms.
    CreateDirectoriesForFile(r + "/" + DOWNLOAD_STORE_DIR + "/x", r);
    CreateDirectoriesForFile(r + "/base/x", r);
    WriteFile(r + "/base/__download0__core.pk4", "leftover");
    // Occupies number 0, so the two archives called core.pk4 have to take 1 and 2.
    WriteFile(r + "/" + KEPT_CORE, "kept earlier");
    rig.process.Init(rig.TargetOf({{"base/core.pk4", {F("a"), F("b")}}}), remote, r);
    ASSERT_TRUE(rig.process.DevelopPlan(UpdateType::SameContents));
    rig.process.DownloadRemoteFiles(nullptr, nullptr, "test", false);
    const std::string store = std::string(DOWNLOAD_STORE_DIR) + "/";
    EXPECT_EQ(ListFilesBelow(r), (std::vector<std::string>{store + "0_core.pk4.kept", store + "1_core.pk4.kept",
                                                           store + "2_core.pk4.kept", "base/__download0__core.pk4"}));
    EXPECT_EQ(ReadFile(r + "/base/__download0__core.pk4"), "leftover");
    EXPECT_EQ(ReadFile(r + "/" + KEPT_CORE), "kept earlier");
    const Manifest& provided = rig.process.GetProvidedManifest();
    // Entries 0 and 1 are the published a and b; 2 and 3 are their fetched copies, one in each
    // kept zip.
    ASSERT_EQ(provided.size(), 4);
    EXPECT_EQ(provided[2].filename, "a");
    EXPECT_EQ(provided[2].zipPath->rel, store + "1_core.pk4.kept");
    EXPECT_EQ(provided[3].filename, "b");
    EXPECT_EQ(provided[3].zipPath->rel, store + "2_core.pk4.kept");
}

TEST(FetchRemote, OtherBytesThanPromisedAreRefusedAndNeverWritten) {
    FetchRig rig;
    GameVersion published = {{"core.pk4", {F("a"), F("b")}}};
    Manifest remote = rig.Publish("v2", published);
    // The mirror's copy of b has one compressed byte changed.
    std::string zipPath = rig.served / "v2/core.pk4";
    std::string bytes = ReadFile(zipPath);
    // A zip local header has 30 fixed bytes followed by the name, so the data of "b" starts 31
    // bytes into its range. The flip below lands in that data and leaves the header intact.
    uint32_t dataStart = remote[1].byterange[0] + 30 + uint32_t(remote[1].filename.size());
    bytes[dataStart + 5] ^= 0x55;
    WriteFile(zipPath, bytes);
    // Hashed after the flip, because the error has to quote the hash of what the mirror really
    // sent next to the promised one.
    HashDigest served = Hasher().Update(bytes.data() + dataStart, remote[1].byterange[1] - dataStart).Finalize();

    rig.process.Init(rig.TargetOf({{"core.pk4", {F("b")}}}), remote, rig.root.path());
    ASSERT_TRUE(rig.process.DevelopPlan(UpdateType::SameContents));
    EXPECT_EQ(ErrorOf([&] { rig.process.DownloadRemoteFiles(nullptr, nullptr, "test", false); }),
              "Hash of \"" + rig.nginx.Url("v2/core.pk4") + "||b\" after download is " + served.Hex() + " instead of " +
                  remote[1].compressedHash.Hex());
    EXPECT_EQ(ListFilesBelow(rig.root.path()), std::vector<std::string>());
    // A refused file leaves its match on the remote entry, so the plan never refers to a copy that
    // was not kept.
    EXPECT_EQ(rig.process.GetMatch(0).provided->location, FileLocation::Remote);
}

// Many files of two archives, the 25th of the first one wrong on the mirror: for any number of
// threads the same error, and the same kept zip of exactly the files before it; nothing of
// the wrong file or of what arrived after it is written.
TEST(FetchRemote, ThreadCountChangesNeitherWhatIsKeptNorTheError) {
    GameVersion published = {{"a.pk4", {}}, {"b.pk4", {}}};
    for (int i = 0; i < 40; i++) published[0].files.push_back(F("a" + std::to_string(i), i % 3 == 0 ? 0 : 6));
    for (int i = 0; i < 10; i++) published[1].files.push_back(F("b" + std::to_string(i)));
    std::string firstError, firstKept;
    // One thread must come first: that round sets the error and the zip bytes which the rounds
    // with 2 and 8 threads are compared with.
    for (int threads : {1, 2, 8}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        FetchRig rig;
        Manifest remote = rig.Publish("v2", published);
        const std::string zipPath = rig.served / "v2/a.pk4";
        std::string bytes = ReadFile(zipPath);
        // Changes the third byte from the end of a25's range, which is compressed data, so the
        // header still reads correctly and only the hash can tell.
        bytes[remote[25].byterange[1] - 3] ^= 0x55;
        WriteFile(zipPath, bytes);

        rig.process.SetExecutor(testing_support::TestExecutor(threads));
        rig.process.Init(rig.TargetOf(published), remote, rig.root.path());
        ASSERT_TRUE(rig.process.DevelopPlan(UpdateType::SameContents));
        std::string error = ErrorOf([&] { rig.process.DownloadRemoteFiles(nullptr, nullptr, "test", false); });
        const std::string server = rig.nginx.Url("");
        // Each round starts a server of its own, whose URL may differ, so it is replaced by a
        // fixed word before the errors are compared.
        if (error.find(server) != std::string::npos)
            error.replace(error.find(server), server.size(), "SERVER/");
        EXPECT_NE(error.find("||a25\" after download"), std::string::npos) << error;
        const std::string kept = rig.root / std::string(DOWNLOAD_STORE_DIR) + "/0_a.pk4.kept";
        // b.pk4 leaves no kept zip, since its files come after the wrong one.
        EXPECT_EQ(ListFilesBelow(rig.root.path()),
                  std::vector<std::string>{std::string(DOWNLOAD_STORE_DIR) + "/0_a.pk4.kept"});
        std::vector<std::string> names;
        for (const ZipEntryView& entry : ReadZipWithPython(kept)) names.push_back(entry.name);
        std::vector<std::string> expected;
        // Lists a0 to a24, the 25 files before the wrong one.
        for (int i = 0; i < 25; i++) expected.push_back("a" + std::to_string(i));
        EXPECT_EQ(names, expected);
        if (threads == 1) {
            firstError = error;
            firstKept = ReadFile(kept);
        }
        EXPECT_EQ(error, firstError);
        EXPECT_EQ(ReadFile(kept), firstKept);
    }
}

// A URL that fails after another one arrived: what arrived is kept and in the plan, so a second
// attempt of the same plan asks only for the rest. (A 404, which is not asked again within the
// attempt, as a 5xx would be.)
TEST(FetchRemote, AfterAFailedRequestTheVerifiedFilesAreKeptAndNotAskedForAgain) {
    FetchRig rig;
    FaultServer faults(rig.served.path());
    GameVersion published = {{"a.pk4", {F("x")}}, {"b.pk4", {F("y")}}};
    Manifest remote = rig.Publish("v2", published);
    // The first path segment selects how the server behaves: x's archive is served normally, while
    // y's gets a 404. The relative path stays as published, so the kept zip is still named after
    // a.pk4.
    for (int i = 0; i < remote.size(); i++)
        remote[i].zipPath =
            PathAR{faults.Url(remote[i].zipPath->rel == "a.pk4" ? "ok" : "status404-1", "v2/" + remote[i].zipPath->rel),
                   remote[i].zipPath->rel};
    rig.process.Init(rig.TargetOf(published), remote, rig.root.path());
    ASSERT_TRUE(rig.process.DevelopPlan(UpdateType::SameContents));
    EXPECT_NE(ErrorOf([&] { rig.process.DownloadRemoteFiles(nullptr, nullptr, "test", false); }), "<no error>");
    EXPECT_EQ(ListFilesBelow(rig.root.path()),
              std::vector<std::string>{std::string(DOWNLOAD_STORE_DIR) + "/0_a.pk4.kept"});
    EXPECT_EQ(rig.process.GetMatch(0).provided->location, FileLocation::Local);
    EXPECT_EQ(rig.process.GetMatch(1).provided->location, FileLocation::Remote);
    // The bytes counted as resumed are the whole range of x, header included.
    EXPECT_EQ(rig.process.ResumedBytes(), remote[0].byterange[1] - remote[0].byterange[0]);

    // The server's record also holds the first attempt, so only the growth counts: a single
    // request, for b.pk4. This time it succeeds, as the match locations below show.
    const size_t before = faults.Requests().size();
    rig.process.DownloadRemoteFiles(nullptr, nullptr, "test", false);
    std::vector<HttpRequestRecord> requests = faults.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().path, "/status404-1/v2/b.pk4");
    for (int m = 0; m < rig.process.MatchCount(); m++)
        EXPECT_EQ(rig.process.GetMatch(m).provided->location, FileLocation::Local);
}

TEST(FetchRemote, VerificationCanBeInterrupted) {
    FetchRig rig;
    Manifest remote = rig.Publish("v2", {{"core.pk4", {F("a")}}});
    rig.process.Init(rig.TargetOf({{"core.pk4", {F("a")}}}), remote, rig.root.path());
    ASSERT_TRUE(rig.process.DevelopPlan(UpdateType::SameContents));
    // Fires on the exact message naming the kept zip by its relative path, which ties the
    // interruption to verification and not to an earlier report.
    auto stop = [](double, const char* message) {
        return std::string(message) == "Verifying \"" + KEPT_CORE + "\"..." ? 1 : 0;
    };
    EXPECT_EQ(ErrorOf([&] { rig.process.DownloadRemoteFiles(nullptr, stop, "test", false); }), "Interrupted by user");
}

// Stopped while the first of two archives is verified: both are sealed all the same, and the
// plan reads them, since every byte had arrived and been checked.
TEST(FetchRemote, AStopDuringTheVerificationStillKeepsEverything) {
    FetchRig rig;
    const GameVersion published = {{"a.pk4", {F("x")}}, {"b.pk4", {F("y")}}};
    Manifest remote = rig.Publish("v2", published);
    rig.process.Init(rig.TargetOf(published), remote, rig.root.path());
    ASSERT_TRUE(rig.process.DevelopPlan(UpdateType::SameContents));
    // Tests for a prefix including the opening quote, so "Verifying started" does not trigger it
    // but the first archive's own message does.
    auto stop = [](double, const char* message) { return std::string(message).rfind("Verifying \"", 0) == 0 ? 1 : 0; };
    EXPECT_EQ(ErrorOf([&] { rig.process.DownloadRemoteFiles(nullptr, stop, "test", false); }), "Interrupted by user");
    EXPECT_EQ(ListFilesBelow(rig.root.path()),
              (std::vector<std::string>{std::string(DOWNLOAD_STORE_DIR) + "/0_a.pk4.kept",
                                        std::string(DOWNLOAD_STORE_DIR) + "/0_b.pk4.kept"}));
    uint64_t total = 0;
    for (int i = 0; i < remote.size(); i++) total += remote[i].byterange[1] - remote[i].byterange[0];
    EXPECT_EQ(rig.process.ResumedBytes(), total);
}

TEST(FetchRemote, MultipartCanBeBlocked) {
    FetchRig rig;
    // b lies between the two wanted files, so a and c form two separate ranges that cannot be
    // joined into one without fetching b.
    Manifest remote = rig.Publish("v2", {{"core.pk4", {F("a"), F("b"), F("c")}}});
    rig.process.Init(rig.TargetOf({{"core.pk4", {F("a"), F("c")}}}), remote, rig.root.path());
    ASSERT_TRUE(rig.process.DevelopPlan(UpdateType::SameContents));
    rig.process.DownloadRemoteFiles(nullptr, nullptr, "test", true);
    std::vector<HttpRequestRecord> requests = rig.nginx.Requests(2);
    ASSERT_EQ(requests.size(), 2u);
    // A comma in a Range header separates several ranges, so its absence shows that each request
    // asked for just one.
    for (const HttpRequestRecord& request : requests)
        EXPECT_EQ(request.range.find(','), std::string::npos) << request.range;
}

}  // namespace

// The end of an update records only what the root now holds and leaves none of its temporaries.
TEST(FinishUpdate, RecordsTheFilesInPlaceAndCleansUp) {
    FetchRig rig;
    GameVersion old = {{"base/core.pk4", {F("a"), F("b")}}, {"gone.pk4", {F("g")}}};
    GameVersion target = {{"base/core.pk4", {F("b"), F("c")}}};
    std::string r = rig.root.path();
    WriteGame(old, r);
    // The provided list mixes both kinds of source: the old files in the root come first, then the
    // published ones. c exists only on the server, so the plan cannot do without a download.
    Manifest provided = AnalyzeDir(r, old);
    provided.AppendManifest(rig.Publish("v2", target));
    rig.process.Init(rig.TargetOf(target), provided, r);
    // Nothing in the target comes from gone.pk4. Registering it as managed puts it under the
    // update's control, and the listing at the end expects it to have disappeared.
    rig.process.AddManagedZip(r + "/gone.pk4", false);
    ASSERT_TRUE(rig.process.DevelopPlan(UpdateType::SameContents));
    rig.process.DownloadRemoteFiles(nullptr, nullptr, "test", false);
    // Repacking has to follow the download, since it builds the target zips from local sources,
    // the fetched copies among them.
    rig.process.RepackZips(nullptr);

    std::vector<FinishStep> steps;
    Manifest installed =
        FinishUpdate(rig.process, r + "/manifest.iniz", [&steps](FinishStep step) { steps.push_back(step); });
    EXPECT_EQ(steps, (std::vector<FinishStep>{FinishStep::SavingManifest, FinishStep::ManifestSaved,
                                              FinishStep::Cleaning, FinishStep::CleaningFinished}));
    // Neither the kept download nor gone.pk4 remains, only the target zip and the new manifest.
    EXPECT_EQ(ListFilesBelow(r), (std::vector<std::string>{"base/core.pk4", "manifest.iniz"}));
    ASSERT_EQ(installed.size(), 2);
    Manifest written;
    // Reads the saved manifest back from disk, so the file itself is compared with the returned
    // one, entry by entry and in the same order.
    written.ReadFromIni(ReadIniFile((r + "/manifest.iniz").c_str()), r);
    ASSERT_EQ(written.size(), 2);
    for (int i = 0; i < written.size(); i++) {
        EXPECT_EQ(installed[i].location, FileLocation::InPlace);
        EXPECT_EQ(written[i].zipPath->rel, "base/core.pk4");
        EXPECT_EQ(written[i].filename, installed[i].filename);
        EXPECT_EQ(written[i].compressedHash, installed[i].compressedHash);
    }
}
