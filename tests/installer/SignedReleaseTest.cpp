// An installer that pins a release key uses the configuration, the manifests and its own new
// build only when the publisher's signature holds, and never takes an older signed configuration.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "actions/Actions.h"
#include "ferry/base/Signature.h"
#include "ferry/manifest/ChecksummedZip.h"
#include "platform/ExecutablePath.h"
#include "state/ReleaseDigests.h"
#include "state/ReleaseKey.h"
#include "state/State.h"
#include "support/GameFixtures.h"
#include "support/InstallDirFixture.h"
#include "support/OfficialServer.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// Pins a key for the test's lifetime, then the build's own again.
class ScopedReleaseKey {
public:
    explicit ScopedReleaseKey(const Ferry::Ed25519Key& publicKey) {
        std::string text = Ferry::KeyText(publicKey);
        SetReleaseKey(text.substr(0, text.size() - 1));
    }
    // Sets the build's own key, not whichever was pinned before, so two of these must not be
    // nested: the inner one's end would also undo the outer one's key.
    ~ScopedReleaseKey() { SetReleaseKey(BUILT_IN_RELEASE_PUBLIC_KEY); }
    // A copy would reset the key when it is destroyed, while the first object still counts on it.
    ScopedReleaseKey(const ScopedReleaseKey&) = delete;
    ScopedReleaseKey& operator=(const ScopedReleaseKey&) = delete;
};

// Maps relative paths to contents, so comparing two results shows a file that was added, removed
// or altered.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const std::string& rel : ListFilesBelow(dir)) files[rel] = ReadFile(dir + "/" + rel);
    return files;
}

// A stand-in for a build of the installer: a script that carries the record a real build has.
std::string Build(const std::string& version, const std::string& keyHex, const std::string& says) {
    return "#!/bin/sh\n" + says + "\n# GLR_INSTALLER_BUILD:" + version + ":" + keyHex + ";\n";
}

std::string KeyHex(const Ferry::Ed25519Key& publicKey) {
    std::string text = Ferry::KeyText(publicKey);
    return text.substr(0, text.size() - 1);
}

std::string Signature(const Ferry::Ed25519Key& key, const std::string& bytes) {
    return Ferry::SignatureText(Ferry::Sign(key, bytes.data(), bytes.size()));
}

// One way of handing the installer a file the publisher did not sign as it stands.
struct Spoil {
    const char* name;
    // Gets the official server and the path of the file below its root.
    std::function<void(OfficialServer&, const std::string&)> apply;
    const char* problem;  // "does not match the release key" or "is missing"
};

class SignedRelease : public ::testing::Test {
protected:
    // The members are already built at this point, so the key pinned is the public half of the one
    // that signs here.
    void SetUp() override { server.SignRelease(secret); }

    // The tests apply these one at a time and put the published file and its signature back after
    // each. One entry reads the fixture's second key through `this`, so the list must not outlive
    // the fixture.
    std::vector<Spoil> Spoils() {
        return {
            {"content changed after signing",
             [](OfficialServer& s, const std::string& rel) {
                 std::string bytes = ReadFile(s.OfficialDir() + "/" + rel);
                 // Flipping one bit always changes the byte and keeps the length, so the contents
                 // are sure to differ from what was signed. The file must not be empty.
                 bytes[bytes.size() / 2] ^= 0x01;
                 s.ServeOnOfficial(rel, bytes);
             },
             "does not match the release key"},
            {"signature missing",
             [](OfficialServer& s, const std::string& rel) { fs::remove(s.OfficialDir() + "/" + rel + ".sig"); },
             "is missing"},
            {"signed by another key",
             [this](OfficialServer& s, const std::string& rel) {
                 // A well-formed signature over the right bytes, wrong only in its key.
                 s.ServeOnOfficial(rel + ".sig", Signature(other, ReadFile(s.OfficialDir() + "/" + rel)));
             },
             "does not match the release key"},
            {"an error page instead of a signature",
             [](OfficialServer& s, const std::string& rel) {
                 s.ServeOnOfficial(rel + ".sig", "<html><body>Not here</body></html>\n");
             },
             "does not match the release key"},
            {"another file's signature",
             [](OfficialServer& s, const std::string& rel) {
                 // Made with the right key but over other bytes: a signature must fit the file it
                 // comes with, not just the publisher.
                 s.ServeOnOfficial(rel + ".sig", ReadFile(s.OfficialDir() + "/versions/1.0/manifest.iniz.sig"));
             },
             "does not match the release key"},
        };
    }

    ScopedTempDir dir;
    ScopedInstallDir installDir{dir.path()};
    CapturingLogger log;
    OfficialServer server;
    Ferry::Ed25519Key secret = Ferry::GenerateSecretKey(), other = Ferry::GenerateSecretKey();
    ScopedReleaseKey pinned{Ferry::PublicKeyOf(secret)};
    const std::string pinnedHex = KeyHex(Ferry::PublicKeyOf(secret));
};

}  // namespace

TEST_F(SignedRelease, SignedConfigAndManifestsAreUsed) {
    Actions::ReadConfigFile(true, nullptr);
    EXPECT_EQ(ReadFile(dir / "glr_installer.ini"), server.ConfigText());
    EXPECT_TRUE(log.Contains("Signature of " + Actions::ConfigFileUrl() + " holds"));
    Actions::ScanInstallDirectoryIfNecessary(false, nullptr);
    Actions::RefreshVersionInfo("1.1", "", false, nullptr);
    EXPECT_TRUE(log.Contains("Signature of " + server.ManifestUrl("1.1") + " holds"));
    // The refresh was asked for 1.1, yet the manifest of 1.0 is used as well and must be verified
    // too.
    EXPECT_TRUE(log.Contains("Signature of " + server.ManifestUrl("1.0") + " holds"));
    EXPECT_FALSE(log.Contains("Releases are not verified"));
    // The configuration kept for a run without download is checked against its stored signature.
    Actions::ReadConfigFile(false, nullptr);
    // One added newline is enough to be refused, since the signature covers the bytes and not what
    // they mean to a parser. The read just above passed with the untouched file, so the failure
    // comes from this change.
    WriteFile(dir / "glr_installer.ini", ReadFile(dir / "glr_installer.ini") + "\n");
    EXPECT_EQ(ErrorOf([] { Actions::ReadConfigFile(false, nullptr); }),
              "Signature of glr_installer.ini does not match the release key");
    // With the signature gone, the stored configuration must be refused rather than taken as an
    // unsigned one.
    fs::remove(dir / "glr_installer.ini.sig");
    EXPECT_EQ(ErrorOf([] { Actions::ReadConfigFile(false, nullptr); }),
              "Signature of glr_installer.ini is missing (no glr_installer.ini.sig)");
}

TEST_F(SignedRelease, RefusedConfigChangesNothing) {
    // An accepted download comes first, so there are stored files that the refusals below could
    // damage.
    Actions::ReadConfigFile(true, nullptr);
    const std::string rel = "ferry/glr_installer.ini";
    const std::string published = ReadFile(server.OfficialDir() + "/" + rel);
    const std::string signature = ReadFile(server.OfficialDir() + "/" + rel + ".sig");
    for (const Spoil& spoil : Spoils()) {
        SCOPED_TRACE(spoil.name);
        auto before = Snapshot(dir.path());
        spoil.apply(server, rel);
        std::string error = ErrorOf([] { Actions::ReadConfigFile(true, nullptr); });
        // rfind with position 0 tests for a prefix: it returns 0 when the message starts with this
        // text. What follows the problem is left open, because it may add details.
        EXPECT_EQ(error.rfind("Signature of " + Actions::ConfigFileUrl() + " " + spoil.problem, 0), 0u) << error;
        EXPECT_TRUE(Snapshot(dir.path()) == before);
        // The good file stays on disk, but after a refusal no versions are left loaded from the
        // earlier read.
        EXPECT_TRUE(g_state->config.GetAllVersions().empty());
        // Some entries change the file and others its signature, so both are put back whichever
        // was touched.
        server.ServeOnOfficial(rel, published);
        server.ServeOnOfficial(rel + ".sig", signature);
    }
}

TEST_F(SignedRelease, RefusedManifestChangesNothing) {
    Actions::ReadConfigFile(true, nullptr);
    Actions::ScanInstallDirectoryIfNecessary(false, nullptr);
    const std::string rel = "versions/1.1/manifest.iniz";
    const std::string published = ReadFile(server.OfficialDir() + "/" + rel);
    const std::string signature = ReadFile(server.OfficialDir() + "/" + rel + ".sig");
    for (const Spoil& spoil : Spoils()) {
        SCOPED_TRACE(spoil.name);
        if (std::string(spoil.name) == "content changed after signing") {
            // A changed byte already fails the manifest's own digest; a whole other manifest,
            // well formed, is what only the signature can tell.
            server.ServeOnOfficial(rel, ReadFile(server.OfficialDir() + "/versions/1.0/manifest.iniz"));
        } else {
            spoil.apply(server, rel);
        }
        // Drops what was evaluated before, so that each turn starts without results from the last
        // one.
        Actions::ForgetEvaluation();
        auto before = Snapshot(dir.path());
        std::string error = ErrorOf([] { Actions::RefreshVersionInfo("1.1", "", false, nullptr); });
        EXPECT_EQ(error.rfind("Signature of " + server.ManifestUrl("1.1") + " " + spoil.problem, 0), 0u) << error;
        EXPECT_TRUE(Snapshot(dir.path()) == before);
        server.ServeOnOfficial(rel, published);
        server.ServeOnOfficial(rel + ".sig", signature);
    }
    Actions::ForgetEvaluation();
    // With the published files back the same call must go through. This shows that the errors came
    // from the spoiled files and that a refusal does not stick.
    Actions::RefreshVersionInfo("1.1", "", false, nullptr);
}

TEST_F(SignedRelease, OlderSignedConfigurationIsRefused) {
    auto publish = [&](const std::string& number) {
        server.PublishConfig("[Release]\nnumber=" + number + "\n" + server.ConfigText());
        server.SignRelease(secret);
    };
    struct Step {
        const char* number;
        std::string error;  // empty: accepted
        const char* stored;
    };
    const Step steps[] = {
        {"5", "", "5"},
        {"4", "Configuration of release 4 is older than release 5 accepted before", "5"},
        {"5", "", "5"},
        {"6", "", "6"},
        {"0", "Configuration of release 0 is older than release 6 accepted before", "6"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.number);
        auto before = Snapshot(dir.path());
        publish(step.number);
        EXPECT_EQ(ErrorOf([] { Actions::ReadConfigFile(true, nullptr); }),
                  step.error.empty() ? "<no error>" : step.error);
        EXPECT_EQ(ReadFile(dir / ".ferry/release.ini"), std::string("[Release]\nnumber=") + step.stored + "\n\n");
        if (step.error.empty())
            continue;
        // The kept configuration is the one accepted before, byte for byte, and serves a run
        // without download.
        EXPECT_TRUE(Snapshot(dir.path()) == before);
        EXPECT_EQ(ErrorOf([] { Actions::ReadConfigFile(false, nullptr); }), "<no error>");
        EXPECT_EQ(g_state->config.GetReleaseNumber(), std::stoull(step.stored));
    }
    // Without the section the release counts as 0.
    server.PublishConfig(server.ConfigText());
    server.SignRelease(secret);
    EXPECT_EQ(ErrorOf([] { Actions::ReadConfigFile(true, nullptr); }),
              "Configuration of release 0 is older than release 6 accepted before");
}

// Beside the test executable, like the other self-update tests, so it takes turns with them.
TEST_F(SignedRelease, SelfUpdateOnlyWithTheSignedBuild) {
    struct Cleanup {
        ~Cleanup() {
            std::error_code ignored;
            fs::remove(Actions::SelfUpdateTemporaryZip(), ignored);
            fs::remove(Actions::SelfUpdateTemporaryExecutable(), ignored);
        }
    } cleanup;
    OsUtils::InitArgs("/opt/elsewhere/glr_installer");
    const std::string rel = "ferry/glr_installer.zip";
    const std::string build = Build("1.10", pinnedHex, "echo the signed build");
    server.PublishInstaller("glr_installer", build);
    server.SignRelease(secret);
    const std::string signature = ReadFile(server.OfficialDir() + "/" + rel + ".sig");
    for (const Spoil& spoil : Spoils()) {
        SCOPED_TRACE(spoil.name);
        if (std::string(spoil.name) == "content changed after signing")
            server.PublishInstaller("glr_installer", "#!/bin/sh\necho a build nobody signed\n");
        else
            spoil.apply(server, rel);
        std::string error = ErrorOf([] { Actions::NeedsSelfUpdate(nullptr); });
        EXPECT_EQ(error.rfind("Signature of " + Actions::SelfUpdateUrl() + " " + spoil.problem, 0), 0u) << error;
        EXPECT_FALSE(fs::exists(Actions::SelfUpdateTemporaryZip()));
        EXPECT_FALSE(fs::exists(Actions::SelfUpdateTemporaryExecutable()));
        server.PublishInstaller("glr_installer", build);
        server.ServeOnOfficial(rel + ".sig", signature);
    }
    EXPECT_TRUE(Actions::NeedsSelfUpdate(nullptr));
    EXPECT_EQ(ReadFile(Actions::SelfUpdateTemporaryExecutable()), build);
}

TEST(UnsignedRelease, WithoutAKeyNoSignatureIsFetchedOrStored) {
    // In a build that pins its own key the case does not apply, so it is skipped.
    if (!std::string(BUILT_IN_RELEASE_PUBLIC_KEY).empty())
        GTEST_SKIP() << "this build pins a release key";
    ScopedTempDir dir;
    ScopedInstallDir installDir{dir.path()};
    CapturingLogger log;
    OfficialServer server;
    SetReleaseKey("");
    Actions::ReadConfigFile(true, nullptr);
    // The second read finds a configuration already stored, a state in which no signature may be
    // asked for either.
    Actions::ReadConfigFile(true, nullptr);
    EXPECT_FALSE(fs::exists(dir / "glr_installer.ini.sig"));
    EXPECT_FALSE(fs::exists(dir / ".ferry/release.ini"));
    // Each recorded request must be for the configuration itself, so a single fetch of a .sig file
    // would fail here.
    for (const auto& request : server.Official().Requests(2)) EXPECT_EQ(request.path, "/ferry/glr_installer.ini");
}

namespace {

// A signed release whose configuration lists the digests of what it publishes.
class ListedRelease : public SignedRelease {
protected:
    void SetUp() override {
        server.PublishConfig("[Release]\nnumber=3\n\n" + server.ConfigText());
        List();
    }
    // Lists the files as they are published now, and signs everything again.
    void List() {
        const std::string path = server.OfficialDir() + "/ferry/glr_installer.ini";
        server.PublishConfig(ListReleaseDigests(ReadFile(path), server.OfficialDir()));
        server.SignRelease(secret);
    }
    std::string Published(const std::string& rel) { return ReadFile(server.OfficialDir() + "/" + rel); }
    void Evaluate() {
        g_state->Reset();
        Actions::ReadConfigFile(true, nullptr);
        Actions::ScanInstallDirectoryIfNecessary(false, nullptr);
        Actions::RefreshVersionInfo("1.1", "", false, nullptr);
    }
};

const char* const MANIFEST_11 = "versions/1.1/manifest.iniz";
const char* const MANIFEST_10 = "versions/1.0/manifest.iniz";

}  // namespace

TEST_F(ListedRelease, ListedManifestsNeedNoSignatureAndAnotherVersionsIsRefused) {
    // Mirrors need not serve the signatures: the listing vouches for the bytes.
    const std::string signature10 = Published(std::string(MANIFEST_10) + ".sig");
    for (const char* rel : {MANIFEST_11, MANIFEST_10}) fs::remove(server.OfficialDir() + "/" + rel + ".sig");
    Evaluate();
    EXPECT_TRUE(log.Contains("Manifest " + server.ManifestUrl("1.1") + " is the one release 3 lists"));
    EXPECT_FALSE(log.Contains("Signature of " + server.ManifestUrl("1.1")));

    // 1.0's manifest, well signed, at 1.1's URL: refused from the cache too, where 1.0's is.
    server.ServeOnOfficial(MANIFEST_11, Published(MANIFEST_10));
    server.ServeOnOfficial(std::string(MANIFEST_11) + ".sig", signature10);
    auto before = Snapshot(dir.path());
    std::string error = ErrorOf([this] { Evaluate(); });
    EXPECT_EQ(error.rfind("Manifest " + server.ManifestUrl("1.1") +
                              " is not the one release 3 lists for it (another version's, or changed): ",
                          0),
              0u)
        << error;
    EXPECT_TRUE(Snapshot(dir.path()) == before);
    EXPECT_FALSE(g_state->updater);
}

TEST_F(ListedRelease, AMirrorsReplayedManifestDropsTheMirror) {
    // An honest mirror lagging a version behind looks the same: 1.0's manifest at 1.1's URL.
    server.ServeOnMirror(0, "1.1/manifest.iniz", Published(MANIFEST_10));
    server.ServeOnMirror(0, "1.1/manifest.iniz.sig", Published(std::string(MANIFEST_10) + ".sig"));
    g_state->Reset();
    g_state->preferredMirror = "alpha";
    Actions::ReadConfigFile(true, nullptr);
    Actions::ScanInstallDirectoryIfNecessary(false, nullptr);
    Actions::VersionInfo info = Actions::RefreshVersionInfo("1.1", "", false, nullptr);
    EXPECT_EQ(log.Count("Mirror alpha is dropped for this run: Manifest " + server.MirrorManifestUrl(0, "1.1") +
                            " is not the one the official server publishes for version 1.1",
                        Ferry::sevWarning),
              1);
    EXPECT_EQ(log.Count("", Ferry::sevError), 0);
    EXPECT_EQ(info.missingSize, 0u);
    ASSERT_TRUE(g_state->updater);
    // Whoever served 1.1 in the end served 1.1's records.
    EXPECT_EQ(g_state->loadedManifests.at("1.1").size(), g_state->loadedManifests.at("1.1$$trusted").size());
}

// Beside the test executable, like the other self-update tests, so it takes turns with them.
TEST_F(ListedRelease, SelfUpdateTakesOnlyANewerListedBuildThatPinsAKey) {
    struct Cleanup {
        ~Cleanup() {
            std::error_code ignored;
            fs::remove(Actions::SelfUpdateTemporaryZip(), ignored);
            fs::remove(Actions::SelfUpdateTemporaryExecutable(), ignored);
        }
    } cleanup;
    OsUtils::InitArgs("/opt/elsewhere/glr_installer");
    const std::string url = Actions::SelfUpdateUrl();
    const std::string older = Build("1.9", pinnedHex, "echo an old signed build");
    const std::string newer = Build("1.11", pinnedHex, "echo the next build");
    struct Case {
        const char* name;
        std::string published;  // the build the configuration lists; empty: none listed
        std::string served;     // the build the server has, signed
        std::string error;      // empty: installed
    };
    const Case cases[] = {
        {"older signed build", "", older, "The build at " + url + " is version 1.9, older than this one (1.10)"},
        {"signed build naming no version", "", "#!/bin/sh\necho built before records\n",
         "The build at " + url + " names no version, as builds older than this one (1.10) do"},
        {"signed build pinning no key", "", Build("1.11", "", "echo checks nothing"),
         "The build at " + url + " pins no release key"},
        {"newer signed build", "", newer, ""},
        {"older signed build where a newer one is listed", newer, older,
         "Self-update archive " + url + " is not the build release 3 lists"},
        {"listed build pinning no key", Build("1.12", "", "echo checks nothing"),
         Build("1.12", "", "echo checks nothing"), "The build at " + url + " pins no release key"},
        {"listed newer build", newer, newer, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(server.OfficialDir() + "/ferry/glr_installer.zip");
        if (!c.published.empty())
            server.PublishInstaller("glr_installer", c.published);
        List();
        server.PublishInstaller("glr_installer", c.served);
        server.SignRelease(secret);
        if (!c.published.empty() && c.error.empty())
            fs::remove(server.OfficialDir() + "/ferry/glr_installer.zip.sig");  // the listing is enough
        const std::string error = ErrorOf([] { Actions::NeedsSelfUpdate(nullptr); });
        if (c.error.empty()) {
            EXPECT_EQ(error, "<no error>");
            EXPECT_EQ(ReadFile(Actions::SelfUpdateTemporaryExecutable()), c.served);
            fs::remove(Actions::SelfUpdateTemporaryExecutable());
        } else {
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        }
        EXPECT_FALSE(fs::exists(Actions::SelfUpdateTemporaryZip()));
        EXPECT_FALSE(fs::exists(Actions::SelfUpdateTemporaryExecutable()));
    }

    // A listed build older than this one is not even fetched.
    server.PublishInstaller("glr_installer", older);
    List();
    const std::vector<size_t> counts = server.RequestCounts();
    EXPECT_FALSE(Actions::NeedsSelfUpdate(nullptr));
    EXPECT_TRUE(log.Contains("The configuration lists installer 1.9, older than this one (1.10): update not needed"));
    for (const HttpRequestRecord& request : server.RequestsSince(counts))
        EXPECT_EQ(request.path.rfind("/ferry/glr_installer.ini", 0), 0u) << request.path;
}

namespace {

// A checksummed zip holding `text` as a manifest's INI: its digest reads well from the first bytes.
std::string ZippedIni(const std::string& text) {
    ScopedTempDir dir;
    Ferry::WriteChecksummedZip((dir / "m.iniz").c_str(), text.data(), uint32_t(text.size()), "data.ini");
    return ReadFile(dir / "m.iniz");
}

}  // namespace

// Whatever is wrong with a mirror's manifest, the mirror alone pays: it is dropped for the run with
// one warning, and the version is planned from the official server and the other mirror.
TEST_F(ListedRelease, AnyFailureOfAMirrorsManifestDropsOnlyThatMirror) {
    const std::string served11 = Published(MANIFEST_11), served10 = Published(MANIFEST_10);
    const std::string served12 = Published("versions/1.2-beta/manifest.iniz");
    struct Case {
        const char* name;
        bool listed;  // whether the configuration lists the digests
        std::function<void()> spoil;
        std::string reason;  // part of the warning
    };
    // Most are done to 1.0's manifest, which the official server is not asked for: the mirror's
    // copy of 1.1's is compared with the official one's digest before anything is fetched.
    const std::string at11 = "1.1/manifest.iniz", at = "1.0/manifest.iniz";
    const std::string url10 = server.MirrorManifestUrl(0, "1.0");
    const Case cases[] = {
        {"unreachable", false, [this] { server.BreakMirror(0); }, " cannot be fetched"},
        {"not an INI", false,
         [&] {
             const std::string bytes = ZippedIni("[File glr_pak000.pk4||a]\nno equals sign here\n");
             server.ServeOnMirror(0, at, bytes);
             server.ServeOnMirror(0, at + ".sig", Signature(secret, bytes));
         },
         "Cannot parse ini line: no equals sign here"},
        {"cut short", false,
         [&] {
             const std::string half = served12.substr(0, served12.size() / 2);
             server.ServeOnMirror(0, at, half);
             server.ServeOnMirror(0, at + ".sig", Signature(secret, half));
         },
         ".ferry/mani/"},
        {"signed by another key", false, [&] { server.ServeOnMirror(0, at + ".sig", Signature(other, served10)); },
         "Signature of " + url10 + " does not match the release key"},
        {"an empty signature", false, [&] { server.ServeOnMirror(0, at + ".sig", ""); },
         "Signature of " + url10 + " does not match the release key"},
        {"larger than listed", true, [&] { server.ServeOnMirror(0, at, served12 + std::string(64 << 10, 'x')); },
         "exceeds " + std::to_string(served10.size()) + " bytes"},
        // Well formed, signed, within the listed size: only the listed digest tells.
        {"another manifest, listed", true,
         [&] {
             const std::string bytes = ZippedIni("");
             server.ServeOnMirror(0, at, bytes);
             server.ServeOnMirror(0, at + ".sig", Signature(secret, bytes));
         },
         "Manifest " + url10 + " is not the one release 3 lists for it"},
        // Told by the digest in its first bytes, which is not the official server's for 1.1.
        {"lagging a version behind", false,
         [&] {
             server.ServeOnMirror(0, at11, served10);
             server.ServeOnMirror(0, at11 + ".sig", Published(std::string(MANIFEST_10) + ".sig"));
         },
         " is not the one the official server publishes for version 1.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.PublishConfig("[Release]\nnumber=3\n\n" + server.ConfigText());
        server.SignRelease(secret);
        if (c.listed)
            List();
        c.spoil();
        log.lines.clear();
        g_state->Reset();
        g_state->preferredMirror = "alpha";
        Actions::ReadConfigFile(true, nullptr);
        Actions::ScanInstallDirectoryIfNecessary(false, nullptr);
        Actions::VersionInfo info;
        EXPECT_EQ(ErrorOf([&] { info = Actions::RefreshVersionInfo("1.1", "", false, nullptr); }), "<no error>");
        EXPECT_EQ(log.Count("Mirror alpha is dropped for this run: ", Ferry::sevWarning), 1);
        EXPECT_EQ(log.Count(c.reason, Ferry::sevWarning), 1) << c.reason;
        EXPECT_EQ(log.Count("", Ferry::sevError), 0);
        EXPECT_EQ(info.missingSize, 0u);
        EXPECT_TRUE(g_state->updater);
        server.RestoreMirror(0);
        server.ServeOnMirror(0, at11, served11);
        server.ServeOnMirror(0, at11 + ".sig", Published(std::string(MANIFEST_11) + ".sig"));
        server.ServeOnMirror(0, at, served10);
        server.ServeOnMirror(0, at + ".sig", Published(std::string(MANIFEST_10) + ".sig"));
        fs::remove_all(dir / ".ferry/mani");
    }
}
