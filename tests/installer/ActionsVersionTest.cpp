// Version evaluation against a loopback official server and two mirrors: manifest keys, the
// manifest cache, mirrors that fail, and the sizes of the plan.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "actions/Actions.h"
#include "ferry/base/Ini.h"
#include "ferry/manifest/ChecksummedZip.h"
#include "ferry/manifest/IniZipped.h"
#include "ferry/manifest/Manifest.h"
#include "ferry/update/UpdateProcess.h"
#include "installer/PhaseLines.h"
#include "state/State.h"
#include "support/GameFixtures.h"
#include "support/InstallDirFixture.h"
#include "support/OfficialServer.h"
#include "support/TestSupport.h"
#include "support/ZipFixtures.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// Calls Actions::RefreshVersionInfo and judges it by the sizes it returns, by what it leaves in
// g_state, by the slot files under .ferry/mani, by the captured log and by the requests the
// servers recorded. The fixture first loads the servers' own configuration into g_state, and a
// test may then break a mirror, damage a slot or rewrite a URL before it evaluates. Loaded
// manifests, slots and the current plan outlive one evaluation, so several tests evaluate twice
// and clear just the part of that state whose loss they study. Request counts and log lines also
// pile up, so they are consumed or cleared between the steps.
const char* const WHOLE_FILE = "bytes=0-";
// The first 128 bytes of the archive, enough to learn its digest. A URL asked for this range alone
// was compared with the cache and found there, while a download adds a second request for the
// whole file.
const char* const DIGEST_RANGE = "bytes=0-127";

// Keeps each overall status text in the order it was reported and gives the same answer to every
// update. An answer of 0 lets the work go on; 1 makes the evaluation end with "Interrupted by
// user".
class RecordingProgress : public Ferry::ProgressIndicator {
public:
    explicit RecordingProgress(int answer = 0) : _answer(answer) {}
    int Update(double, std::string globalComment, double, std::string) override {
        texts.push_back(globalComment);
        return _answer;
    }
    std::vector<std::string> texts;

private:
    int _answer;
};

// Requests for manifests, as (path, range) pairs, from every server, in server order.
using RequestList = std::vector<std::pair<std::string, std::string>>;

class ActionsVersionTest : public testing::Test {
protected:
    // The configuration has to be in g_state before a test evaluates anything, since the manifest
    // URLs of the versions are looked up there. Tests that need other URLs clear it and load an
    // edited text.
    void SetUp() override {
        g_state->config.InitFromIni(Ferry::ParseIniText(server.ConfigText().data(), server.ConfigText().size()));
    }
    // What the servers were asked since the last call.
    RequestList NewRequests() {
        // Works as a cursor: _seen holds, for each server, how many records earlier calls
        // consumed, and the records before that point are skipped. Calling it and ignoring the
        // result therefore discards the requests made so far.
        RequestList all;
        std::vector<NginxServer*> servers = {&server.Official(), &server.Mirror(0), &server.Mirror(1)};
        for (size_t s = 0; s < servers.size(); s++) {
            std::vector<HttpRequestRecord> records = servers[s]->Requests(_seen[s]);
            // Requests below /ferry/ are left out, so that only manifest traffic is compared. The
            // recorded path starts with a slash and the server's URL already ends with one, hence
            // the substr(1).
            for (size_t i = _seen[s]; i < records.size(); i++)
                if (records[i].path.find("/ferry/") == std::string::npos)
                    all.push_back({ServerUrl(s) + records[i].path.substr(1), records[i].range});
            _seen[s] = records.size();
        }
        // Sorting makes the comparison independent of the order in which the requests arrived.
        // Expected lists must be written sorted too: 1.0 comes before 1.1, and for one URL
        // "bytes=0-" comes before "bytes=0-127", being its prefix.
        std::sort(all.begin(), all.end());
        return all;
    }
    // Index 0 is the official server and the mirrors follow, so 1 gives MirrorUrl(0) and 2 gives
    // MirrorUrl(1). The order must match the server list in NewRequests.
    std::string ServerUrl(size_t s) { return s == 0 ? server.RootUrl() : server.MirrorUrl(int(s) - 1); }

    // The keys come out in the order of the map, which the expected lists in the tests follow.
    std::vector<std::string> LoadedKeys() const {
        std::vector<std::string> keys;
        for (const auto& [key, manifest] : g_state->loadedManifests) keys.push_back(key);
        return keys;
    }

    // Every loaded manifest by key: its records as written, and where each record's archive is.
    std::vector<std::string> LoadedContents() const {
        std::vector<std::string> contents;
        for (const auto& [key, manifest] : g_state->loadedManifests) {
            // The ini text is the same whatever URL a manifest was loaded below, so it can't show
            // a wrong root. The absolute archive path and the location of each record are added to
            // catch that.
            std::string text = key + "\n" + manifest.WriteToIniText();
            for (int i = 0; i < manifest.size(); i++)
                text += manifest[i].zipPath->abs + " " + std::to_string(int(manifest[i].location)) + "\n";
            contents.push_back(text);
        }
        return contents;
    }

    // The published manifest of a version, read from the files the servers serve.
    Ferry::Manifest PublishedManifest(const std::string& version) {
        Ferry::Manifest manifest;
        std::string path = server.OfficialDir() + "/versions/" + version + "/manifest.iniz";
        manifest.ReadFromIni(Ferry::ReadIniFile(path.c_str()), root);
        return manifest;
    }
    // The sum of the compressed sizes of the records, without the archives' headers. It is the
    // expected final size of a version, and also its download size when nothing is on disk.
    uint64_t CompressedTotal(const std::string& version) {
        Ferry::Manifest manifest = PublishedManifest(version);
        uint64_t total = 0;
        for (int i = 0; i < manifest.size(); i++) total += manifest[i].compressedSize;
        return total;
    }

    // A plan from before, which a failed evaluation must leave in place.
    Ferry::UpdateProcess* GiveAnOldPlan() {
        g_state->updater = std::make_unique<Ferry::UpdateProcess>();
        return g_state->updater.get();
    }

    // The order of these members matters: root is built from temp, and _installDir from root.
    // Destruction runs the other way, so the install directory is released before the temporary
    // directory that holds it.
    OfficialServer server;
    ScopedTempDir temp;
    const std::string root = temp / "game";
    ScopedInstallDir _installDir{root};
    CapturingLogger capture;

private:
    // One count for each server, in the order used by ServerUrl.
    size_t _seen[3] = {0, 0, 0};
};

TEST_F(ActionsVersionTest, FirstEvaluationFetchesDigestsAndReusesIdenticalManifests) {
    RecordingProgress progress;
    Actions::VersionInfo info = Actions::RefreshVersionInfo("1.1", "", false, &progress);

    // Without a preferred mirror the full (official) URL is all but certain for "1.1" as well, so
    // its manifest is the target's one: three digests (two alike, asked for once), two downloads,
    // two cache slots. The slot meant for the second copy stays free.
    const std::string url11 = server.ManifestUrl("1.1"), url10 = server.ManifestUrl("1.0");
    // The key 1.1 and its trusted twin resolve to the same URL here, so 1.1 shows one digest
    // request and one download, not two of each.
    EXPECT_EQ(NewRequests(),
              (RequestList{{url10, WHOLE_FILE}, {url10, DIGEST_RANGE}, {url11, WHOLE_FILE}, {url11, DIGEST_RANGE}}));
    EXPECT_EQ(LoadedKeys(), (std::vector<std::string>{"1.0", "1.1", "1.1$$trusted"}));
    EXPECT_TRUE(capture.Contains("  (" + Ferry::GetHashOfChecksummedZip(".ferry/mani/0.iniz").Hex() + ") " + url11 +
                                 " -> .ferry/mani/0.iniz"));
    // Slot 0 went to the trusted target, slot 1 was meant for the same manifest under its plain
    // key, and slot 2 went to 1.0. The gap at 1 shows that slots are handed out before the
    // duplicate is recognised.
    EXPECT_TRUE(fs::is_regular_file(".ferry/mani/0.iniz"));
    EXPECT_FALSE(fs::exists(".ferry/mani/1.iniz"));
    EXPECT_TRUE(fs::is_regular_file(".ferry/mani/2.iniz"));
    EXPECT_FALSE(fs::exists(".ferry/mani/3.iniz"));
    for (const char* line :
         {"Evaluating version 1.1", "Version 1.1 needs files from 2 versions", "Detected 0 manifests in cache",
          "Need to download manifests:", "Downloading actual remote manifests"})
        EXPECT_TRUE(capture.Contains(line)) << line;
    EXPECT_TRUE(capture.Contains("Target manifest at " + url11));
    EXPECT_TRUE(capture.Contains("  1.0 at " + url10));
    EXPECT_EQ(progress.texts.back(), "Manifests loaded");

    // The manifests describe remote files at their URL's directory.
    const Ferry::FileMetainfo& file = g_state->loadedManifests.at("1.0")[0];
    EXPECT_EQ(file.location, Ferry::FileLocation::Remote);
    EXPECT_EQ(file.zipPath->abs, server.RootUrl() + "versions/1.0/" + file.zipPath->rel);

    // Nothing is on disk yet: everything comes from the mirrors.
    const uint64_t final11 = CompressedTotal("1.1");
    // With an empty install directory nothing can be reused, so final, added and downloaded sizes
    // all equal the sum of the published records, and there is nothing to remove.
    EXPECT_EQ(info.currentSize, 0u);
    EXPECT_EQ(info.finalSize, final11);
    EXPECT_EQ(info.addedSize, final11);
    EXPECT_EQ(info.downloadSize, final11);
    EXPECT_EQ(info.missingSize, 0u);
    EXPECT_EQ(info.removedSize, 0u);
    ASSERT_TRUE(g_state->updater);
    EXPECT_EQ(g_state->updater->GetTargetManifest().size(), PublishedManifest("1.1").size());
    EXPECT_EQ(g_state->refreshedVersion, "1.1");
    EXPECT_TRUE(HasPhaseLine(capture, "Evaluated version 1\\.1", false));
}

// The target's trusted URL and a mirror's URL of the same manifest share one cache slot; each key
// still gets the published records below its own URL.
TEST_F(ActionsVersionTest, SharedSlotLoadsEveryKeyBelowItsOwnUrl) {
    // The preference moves the plain key 1.1 to the first mirror, while the trusted key stays on
    // the official server. That gives two URLs with one digest, the case in which a slot is
    // shared.
    Actions::SetPreferredMirror("alpha");
    Actions::RefreshVersionInfo("1.1", "", false, nullptr);
    const State::ManifestSource& trusted = g_state->manifestSources.at("1.1$$trusted");
    const State::ManifestSource& mirrored = g_state->manifestSources.at("1.1");
    // Both keys read the same file, so the root stored with each source is what tells their
    // records apart. It has no slash at its end; one is added when a record's path is put
    // together.
    EXPECT_EQ(trusted.slot, mirrored.slot);
    EXPECT_EQ(trusted.rootUrl, server.RootUrl() + "versions/1.1");
    EXPECT_EQ(mirrored.rootUrl, server.MirrorUrl(0) + "versions/1.1");

    const Ferry::Manifest published = PublishedManifest("1.1");
    for (const char* key : {"1.1$$trusted", "1.1"}) {
        SCOPED_TRACE(key);
        const Ferry::Manifest& loaded = g_state->loadedManifests.at(key);
        ASSERT_EQ(loaded.size(), published.size());
        EXPECT_EQ(loaded.WriteToIniText(), published.WriteToIniText());
        const std::string& rootUrl = g_state->manifestSources.at(key).rootUrl;
        for (int i = 0; i < loaded.size(); i++) {
            EXPECT_EQ(loaded[i].zipPath->abs, rootUrl + "/" + loaded[i].zipPath->rel);
            // A record that has no source in the published manifest must not turn into a remote
            // one just because it was loaded below a URL.
            const bool available = published[i].location != Ferry::FileLocation::Nowhere;
            EXPECT_EQ(loaded[i].location, available ? Ferry::FileLocation::Remote : Ferry::FileLocation::Nowhere);
        }
    }
}

TEST_F(ActionsVersionTest, LaterEvaluationsFetchOnlyNewKeys) {
    Actions::RefreshVersionInfo("1.1", "", false, nullptr);
    // Drops the requests of the first evaluation, so that the next call reports those of the
    // second one alone.
    NewRequests();
    Ferry::UpdateProcess* first = g_state->updater.get();

    // The check below that the cache was not looked into would otherwise be judged on lines the
    // first evaluation may have logged.
    capture.lines.clear();
    Actions::RefreshVersionInfo("1.1", "", false, nullptr);
    EXPECT_EQ(NewRequests(), RequestList());
    EXPECT_TRUE(capture.Contains("  1.1 (loaded)"));
    EXPECT_TRUE(capture.Contains("  1.0 (loaded)"));
    EXPECT_FALSE(capture.Contains("Looking into manifests cache"));
    EXPECT_NE(g_state->updater.get(), first);  // a new plan all the same

    // 1.2-beta takes files from 1.1 and 1.0, which are loaded already.
    const std::string url12 = server.ManifestUrl("1.2-beta");
    Actions::RefreshVersionInfo("1.2-beta", "", false, nullptr);
    // Just the new target is asked for: its trusted and plain keys share this URL, and the keys
    // 1.0 and 1.1 are served from memory without even a digest request.
    EXPECT_EQ(NewRequests(), (RequestList{{url12, WHOLE_FILE}, {url12, DIGEST_RANGE}}));
    EXPECT_TRUE(capture.Contains("Detected 2 manifests in cache"));
    // Slots 0 and 2 are taken, so the two new keys get 1 and 3. Their manifests are alike, so one
    // file is written and 3 stays free.
    EXPECT_TRUE(fs::is_regular_file(".ferry/mani/1.iniz"));  // the first free slot
    EXPECT_FALSE(fs::exists(".ferry/mani/3.iniz"));
}

TEST_F(ActionsVersionTest, CacheServesTheNextRunAndLosesDamagedSlots) {
    Actions::RefreshVersionInfo("1.1", "", false, nullptr);
    NewRequests();
    const std::string cached10 = ReadFile(".ferry/mani/2.iniz");

    // The next run: nothing loaded, the slot of the 1.1 manifest damaged.
    g_state->loadedManifests.clear();
    // Slot 0 holds the 1.1 manifest. Text that is no zip at all has no digest to read, so the slot
    // is recognised as bad before anything is compared.
    WriteFile(".ferry/mani/0.iniz", "not a zip at all");
    capture.lines.clear();
    Actions::RefreshVersionInfo("1.1", "", false, nullptr);

    EXPECT_TRUE(capture.Contains("Removing .ferry/mani/0.iniz from manifest cache since it is not a valid zip"));
    EXPECT_TRUE(capture.Contains("Detected 1 manifests in cache"));
    // Only the manifest whose cached copy was lost is downloaded again, into the freed slot.
    const std::string url11 = server.ManifestUrl("1.1"), url10 = server.ManifestUrl("1.0");
    // Once the loaded manifests are gone, digests are asked for again even for a cached manifest.
    // For 1.0 the digest matches slot 2 and the download is skipped; for 1.1 nothing matches.
    EXPECT_EQ(NewRequests(), (RequestList{{url10, DIGEST_RANGE}, {url11, WHOLE_FILE}, {url11, DIGEST_RANGE}}));
    EXPECT_EQ(Ferry::GetHashOfChecksummedZip(".ferry/mani/0.iniz"),
              Ferry::GetHashOfChecksummedZip((server.OfficialDir() + "/versions/1.1/manifest.iniz").c_str()));
    // The healthy slot has to stay byte for byte as it was; the repair of slot 0 must not rewrite
    // it.
    EXPECT_EQ(ReadFile(".ferry/mani/2.iniz"), cached10);
    EXPECT_EQ(ListFilesBelow(".ferry/mani"), (std::vector<std::string>{"0.iniz", "2.iniz"}));
    EXPECT_EQ(LoadedKeys(), (std::vector<std::string>{"1.0", "1.1", "1.1$$trusted"}));
}

// A slot that still opens and carries the right digest, but whose payload is damaged, fails the
// evaluation once and leaves the cache, so the next evaluation downloads it again.
TEST_F(ActionsVersionTest, CachedManifestDamagedBehindItsDigestIsDroppedAfterOneFailure) {
    Actions::RefreshVersionInfo("1.1", "", false, nullptr);
    const std::string slot = ".ferry/mani/0.iniz";
    const std::string good = ReadFile(slot);
    // The middle of the file lies behind the digest at its start, so the slot still matches the
    // server's digest and is chosen without a download. The damage shows up when the records are
    // read.
    FlipByte(slot, good.size() / 2);

    g_state->loadedManifests.clear();
    EXPECT_NE(ErrorOf([] { Actions::RefreshVersionInfo("1.1", "", false, nullptr); }), "<no error>");
    EXPECT_TRUE(capture.Contains("Removing .ferry/mani/0.iniz from manifest cache since it cannot be read"));
    EXPECT_FALSE(fs::exists(slot));

    // The failed evaluation may have loaded some keys before it stopped. Clearing them makes the
    // next one go through the digests and the cache for every manifest it needs.
    g_state->loadedManifests.clear();
    Actions::RefreshVersionInfo("1.1", "", false, nullptr);
    EXPECT_EQ(ReadFile(slot), good);
    EXPECT_EQ(LoadedKeys(), (std::vector<std::string>{"1.0", "1.1", "1.1$$trusted"}));
}

// An installation sets the loaded manifests aside; the next evaluation reads them again from their
// slots, unchanged and without a request, or fetches anew one whose slot lost what was read.
TEST_F(ActionsVersionTest, ManifestsSetAsideComeBackAsTheyWere) {
    // Each case alters the slot of 1.0 between setting the manifests aside and evaluating again.
    // The second argument is the slot of the trusted target, used as a source of valid but wrong
    // content.
    struct Case {
        const char* description;
        std::function<void(const std::string& slot, const std::string& otherSlot)> changeSlot;
        bool fetchedAgain;
    };
    const Case cases[] = {
        {"slot unchanged", [](const std::string&, const std::string&) {}, false},
        {"slot removed", [](const std::string& slot, const std::string&) { fs::remove(slot); }, true},
        {"slot holding another manifest",
         [](const std::string& slot, const std::string& otherSlot) {
             // The copied file is a sound manifest archive, so a test for a readable zip would
             // accept it. Its digest has to be compared with the one of the manifest that was set
             // aside.
             fs::copy_file(otherSlot, slot, fs::copy_options::overwrite_existing);
         },
         true},
        {"payload damaged behind its digest",
         [](const std::string& slot, const std::string&) { FlipByte(slot, ReadFile(slot).size() / 2); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        // The four resets bring each case back to an empty cache, so that the damage done by one
        // case can't decide the slots or requests of the next.
        g_state->loadedManifests.clear();
        g_state->manifestSources.clear();
        g_state->setAsideManifests.clear();
        fs::remove_all(".ferry/mani");
        const Actions::VersionInfo first = Actions::RefreshVersionInfo("1.1", "", false, nullptr);
        const std::vector<std::string> loaded = LoadedContents();
        NewRequests();

        Actions::SetManifestsAside();
        // Setting aside empties the manifests but keeps their keys in the map. A key that is
        // present therefore does not prove that its records are loaded.
        EXPECT_EQ(LoadedKeys(), (std::vector<std::string>{"1.0", "1.1", "1.1$$trusted"}));
        for (const auto& [key, manifest] : g_state->loadedManifests) EXPECT_EQ(manifest.size(), 0) << key;
        c.changeSlot(g_state->manifestSources.at("1.0").slot, g_state->manifestSources.at("1.1$$trusted").slot);

        const Actions::VersionInfo again = Actions::RefreshVersionInfo("1.1", "", false, nullptr);
        EXPECT_EQ(LoadedContents(), loaded);
        EXPECT_EQ(again.finalSize, first.finalSize);
        EXPECT_EQ(again.downloadSize, first.downloadSize);
        const RequestList requests = NewRequests();
        // Looks for a download of the whole 1.0 manifest, since that is what a lost slot must
        // cause. Digest requests are not counted here.
        const bool fetched10 = std::any_of(requests.begin(), requests.end(), [](const auto& request) {
            return request.first.find("versions/1.0/") != std::string::npos && request.second == WHOLE_FILE;
        });
        EXPECT_EQ(fetched10, c.fetchedAgain);
        // With intact slots the records must come back from disk with no request at all, not even
        // for a digest.
        if (!c.fetchedAgain) {
            EXPECT_EQ(requests, RequestList());
        }
    }
}

// The scan's records come back from manifest.iniz, which holds them until an installation ends.
TEST_F(ActionsVersionTest, LocalManifestSetAsideComesBackFromManifestFile) {
    WriteGame(FindPublishedVersion("1.0").game, root);
    Actions::ScanInstallDirectoryIfNecessary(false, nullptr);
    // Guards the later comparison: if the scan had found nothing, an empty manifest would equal an
    // empty one and the test would prove nothing.
    ASSERT_GT(g_state->localManifest.size(), 0);
    const std::string scanned = g_state->localManifest.WriteToIniText();
    const Actions::VersionInfo first = Actions::RefreshVersionInfo("1.1", "", false, nullptr);

    Actions::SetManifestsAside();
    EXPECT_EQ(g_state->localManifest.size(), 0);
    capture.lines.clear();
    const Actions::VersionInfo again = Actions::RefreshVersionInfo("1.1", "", false, nullptr);

    EXPECT_TRUE(capture.Contains("Reading local manifest.iniz again"));
    EXPECT_EQ(g_state->localManifest.WriteToIniText(), scanned);
    // All four sizes depend on the local records. If the evaluation ran with the emptied local
    // manifest, the current size would be 0 and everything would count as added.
    EXPECT_EQ(again.currentSize, first.currentSize);
    EXPECT_EQ(again.addedSize, first.addedSize);
    EXPECT_EQ(again.removedSize, first.removedSize);
    EXPECT_EQ(again.downloadSize, first.downloadSize);
}

TEST_F(ActionsVersionTest, FailingMirrorIsRemovedAndAnotherUrlServes) {
    // With alpha preferred, the plain keys 1.0 and 1.1 are both sent to the mirror that is about
    // to fail, which gives the two failed downloads expected below. The trusted target still comes
    // from the official server.
    g_state->preferredMirror = "alpha";
    server.BreakMirror(0);
    const std::string alpha11 = server.MirrorManifestUrl(0, "1.1"), alpha10 = server.MirrorManifestUrl(0, "1.0");

    Actions::VersionInfo info = Actions::RefreshVersionInfo("1.1", "", false, nullptr);

    EXPECT_TRUE(capture.Contains("Preferred mirror: alpha"));
    EXPECT_TRUE(capture.Contains("Failed to download 2 manifests"));
    // One warning for the mirror, whichever of its URLs was asked first.
    EXPECT_EQ(capture.Count("Mirror alpha is dropped for this run: Manifest ", Ferry::sevWarning), 1);
    EXPECT_TRUE(capture.Contains("Mirror alpha is dropped for this run: Manifest " + alpha11 + " cannot be fetched") ||
                capture.Contains("Mirror alpha is dropped for this run: Manifest " + alpha10 + " cannot be fetched"));
    for (const char* version : {"1.0", "1.1"})
        for (const InstallerConfig::ProcessedUrl& url : g_state->config.GetManifestUrls(version))
            EXPECT_NE(url.url.rfind(server.MirrorUrl(0), 0), 0u) << url.url;
    EXPECT_EQ(LoadedKeys(), (std::vector<std::string>{"1.0", "1.1", "1.1$$trusted"}));
    // The second pass took the manifests from the official server or from beta.
    const std::string abs = g_state->loadedManifests.at("1.0")[0].zipPath->abs;
    EXPECT_TRUE(abs.rfind(server.RootUrl() + "versions/1.0/", 0) == 0 ||
                abs.rfind(server.MirrorUrl(1) + "versions/1.0/", 0) == 0)
        << abs;
    // Which server took over makes no difference to the amount to download, as the same records
    // are served by each.
    EXPECT_EQ(info.downloadSize, CompressedTotal("1.1"));
    EXPECT_TRUE(g_state->updater);
}

TEST_F(ActionsVersionTest, UnreachableTrustedUrlEndsTheEvaluation) {
    // The target URL and the one chosen for the version itself are the same, so it fails twice.
    const std::string missing = server.RootUrl() + "versions/missing/manifest.iniz";
    std::string config = server.ConfigText();
    const std::string published = server.ManifestUrl("1.0");
    // Should the published URL not occur in the text, find returns npos and replace throws
    // std::out_of_range, so the test can't go on with an unchanged configuration.
    config.replace(config.find(published), published.size(), missing);
    // Cleared before the edited text is loaded, so that the working URL from SetUp is not left
    // beside the missing one.
    g_state->config.Clear();
    g_state->config.InitFromIni(Ferry::ParseIniText(config.data(), config.size()));
    Ferry::UpdateProcess* old = GiveAnOldPlan();

    EXPECT_EQ(ErrorOf([] { Actions::RefreshVersionInfo("1.0", "", false, nullptr); }),
              "Cannot handle nonworking URL " + missing);
    EXPECT_TRUE(capture.Contains("Failed to download 2 manifests"));
    EXPECT_TRUE(capture.Contains("Removed manifest URL " + missing + " from version 1.0"));
    // The same pointer means that the plan was neither replaced nor released: a new plan is stored
    // only after the evaluation has succeeded.
    EXPECT_EQ(g_state->updater.get(), old);
}

TEST_F(ActionsVersionTest, CancelWhileDigestsAreFetchedKeepsTheMirrors) {
    g_state->preferredMirror = "beta";
    Ferry::UpdateProcess* old = GiveAnOldPlan();
    // The number of URLs is noted beforehand because a failed download removes URLs from the
    // configuration. A cancelled one must not be mistaken for that, or the user would lose a
    // mirror by pressing cancel.
    std::vector<size_t> urlCounts;
    for (const char* version : {"1.0", "1.1"}) urlCounts.push_back(g_state->config.GetManifestUrls(version).size());

    RecordingProgress cancelling(1);
    EXPECT_EQ(ErrorOf([&] { Actions::RefreshVersionInfo("1.1", "", false, &cancelling); }), "Interrupted by user");

    EXPECT_FALSE(capture.Contains("Failed to download"));
    EXPECT_EQ(g_state->config.GetManifestUrls("1.0").size(), urlCounts[0]);
    EXPECT_EQ(g_state->config.GetManifestUrls("1.1").size(), urlCounts[1]);
    EXPECT_TRUE(g_state->loadedManifests.empty());
    EXPECT_EQ(g_state->updater.get(), old);
}

TEST_F(ActionsVersionTest, SizesAgainstWhatIsOnDisk) {
    struct Case {
        const char* description;
        std::string installed;  // version whose archives are on disk
    };
    const Case cases[] = {
        {"everything already in place", "1.1"},
        {"an older version in place", "1.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        // Empties the install directory, so that the archives of the previous case don't add to
        // the current size of this one.
        for (const auto& entry : fs::directory_iterator(root)) fs::remove_all(entry.path());
        WriteGame(FindPublishedVersion(c.installed).game, root);
        std::vector<std::string> zips = Actions::CollectGlrZipPaths(root);
        // Every published archive must be found, or the sizes would be computed from a part of the
        // installation.
        ASSERT_EQ(zips.size(), FindPublishedVersion(c.installed).game.size());
        g_state->localManifest.Clear();
        uint64_t current = 0;
        for (const std::string& zip : zips) {
            // The local manifest is filled by hand from the archives instead of by a scan. The
            // current size adds up whole files, so it includes the zip headers that compressedSize
            // leaves out.
            g_state->localManifest.AppendLocalZip(zip, root, "");
            current += fs::file_size(zip);
        }

        Actions::VersionInfo info = Actions::RefreshVersionInfo("1.1", "", false, nullptr);

        const uint64_t final11 = CompressedTotal("1.1");
        EXPECT_EQ(info.currentSize, current);
        EXPECT_EQ(info.finalSize, final11);
        EXPECT_EQ(info.missingSize, 0u);
        // What is reused is the final size less the added size, and the rest of the disk's content
        // counts as removed. With 120 bytes on disk, 100 final and 30 added, 70 are reused and 50
        // removed.
        EXPECT_EQ(info.removedSize, current - (final11 - info.addedSize));
        if (c.installed == "1.1") {
            EXPECT_EQ(info.addedSize, 0u);
            EXPECT_EQ(info.downloadSize, 0u);
            EXPECT_GT(info.removedSize, 0u);  // the archives' own overhead
        } else {
            EXPECT_GT(info.downloadSize, 0u);
            EXPECT_LT(info.downloadSize, info.addedSize);  // some files move between local archives
            EXPECT_LT(info.addedSize, final11);
            // Files recompressed since 1.0 have their contents on disk, but not their bytes.
            Actions::VersionInfo exact = Actions::RefreshVersionInfo("1.1", "", true, nullptr);
            // The third argument asks for identical compressed bytes and not just equal contents.
            // Fewer local files qualify then, so more has to be downloaded, while the final size
            // stays the same.
            EXPECT_GT(exact.downloadSize, info.downloadSize);
            EXPECT_EQ(exact.finalSize, final11);
            EXPECT_EQ(exact.missingSize, 0u);
        }
    }
}

// A manifest of one file that nobody has: its record carries no byte range.
std::string PublishOrphanManifest(const std::string& dir) {
    Ferry::FileMetainfo file;
    file.zipPath = Ferry::PathAR::FromRel("glr_orphan.pk4", dir);
    file.filename = "orphan.txt";
    // This location is what makes the plan incomplete: the 1234 bytes below are counted as
    // missing, since no server or local archive is named as their source.
    file.location = Ferry::FileLocation::Nowhere;
    file.compressedSize = 1234;
    file.contentsSize = 1234;
    file.contentsHash.data[0] = 0x42;
    file.compressedHash.data[0] = 0x42;
    Ferry::Manifest manifest;
    manifest.AppendFile(file);
    // The custom directory is not among the published ones, so it has to exist before the manifest
    // is written into it.
    fs::create_directories(dir);
    const std::string path = dir + "/manifest.iniz";
    Ferry::WriteIniFile(path.c_str(), manifest.WriteToIni());
    return path;
}

TEST_F(ActionsVersionTest, IncompletePlans) {
    // Written into the directory the official server serves, so the manifest itself can be fetched
    // and only the file it describes is out of reach.
    PublishOrphanManifest(server.OfficialDir() + "/custom");
    const std::string customUrl = server.RootUrl() + "custom/manifest.iniz";

    // A custom manifest may describe files nobody provides: the sizes show it, no plan is kept.
    GiveAnOldPlan();
    Actions::VersionInfo info = Actions::RefreshVersionInfo("1.1", customUrl, false, nullptr);
    EXPECT_EQ(info.missingSize, 1234u);
    EXPECT_EQ(info.finalSize, 1234u);
    // Unlike a failed evaluation, this one succeeds and still clears the old plan. Otherwise an
    // installation could go on with a plan that doesn't belong to the sizes shown.
    EXPECT_FALSE(g_state->updater);
    EXPECT_TRUE(capture.Contains("With custom manifest URL: " + customUrl));
    EXPECT_TRUE(capture.Contains("Version 1.1 needs files from 3 versions"));
    EXPECT_TRUE(capture.Contains("No source for 1234 bytes of the custom manifest's files: nothing can be installed"));
    // The custom URL is its own key and takes the place of the trusted one. The manifests of 1.0
    // and 1.1 are loaded beside it as possible sources of files, which makes three in all.
    EXPECT_EQ(LoadedKeys(), (std::vector<std::string>{"1.0", "1.1", customUrl}));
    EXPECT_EQ(g_state->refreshedVersion, "1.1 & " + customUrl);

    // A version of the configuration must be complete: that is a fault of the server.
    std::string config = server.ConfigText();
    const std::string published = server.ManifestUrl("1.0");
    // The same orphan manifest now stands behind a regular version, so the missing bytes that were
    // merely reported above have to raise an error.
    config.replace(config.find(published), published.size(), customUrl);
    g_state->config.Clear();
    g_state->config.InitFromIni(Ferry::ParseIniText(config.data(), config.size()));
    Ferry::UpdateProcess* old = GiveAnOldPlan();
    EXPECT_EQ(
        ErrorOf([] { Actions::RefreshVersionInfo("1.0", "", false, nullptr); }),
        "Version 1.0 cannot be installed: no server provides 1234 bytes of its files: glr_orphan.pk4||orphan.txt");
    EXPECT_EQ(g_state->updater.get(), old);
    // The name still belongs to the last evaluation that succeeded, so it changes together with
    // the plan or not at all.
    EXPECT_EQ(g_state->refreshedVersion, "1.1 & " + customUrl);
}

// Needs no fixture, as the text depends on the two arguments alone. The same form is stored in
// refreshedVersion, where it tells a custom evaluation from a plain one of the same version.
TEST(ActionsVersionDescription, NamesTheVersionAndAnyCustomUrl) {
    EXPECT_EQ(Actions::VersionDescription("2.10", ""), "2.10");
    EXPECT_EQ(Actions::VersionDescription("2.10", "http://x/m.iniz"), "2.10 & http://x/m.iniz");
}

// A custom URL has no mirror to fall back on, so its failure is final even though the version it
// goes with could be fetched.
TEST_F(ActionsVersionTest, FailingCustomUrlEndsAtOnce) {
    const std::string customUrl = server.RootUrl() + "custom/none.iniz";
    EXPECT_EQ(ErrorOf([&] { Actions::RefreshVersionInfo("1.1", customUrl, false, nullptr); }),
              "Cannot handle nonworking URL " + customUrl);
}

}  // namespace
