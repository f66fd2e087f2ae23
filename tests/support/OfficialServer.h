#pragma once

// A loopback copy of the official update server and two mirrors, each a real nginx, for the
// installer's tests, each on a free port. While the object lives the installer's server root
// points at the official server: in this process (in-process tests), or in the loopback builds of
// the executable this process starts (GLR_LOOPBACK_INSTALLER_PATH, with ForLoopbackInstaller()),
// through the variable GLR_TEST_SERVER_ROOT that only those builds read.
//
// Every server serves the same tree (the mirrors through hard links, so that one can be broken or
// made to serve other bytes without touching the rest):
//   versions/<name>/manifest.iniz       the version's manifest, a checksummed zip
//   versions/<name>/<archives>          the version's archives, named like the game's own
// The official server also serves
//   ferry/glr_installer.ini             mirrors "alpha" and "beta" (weight 1 each), every version
//                                       with its trusted URL and a "${MIRROR}" URL
//   ferry/<executable>.zip              the self-update archive, once PublishInstaller was called
//
// Versions (name, folder in the version tree, dependencies):
//   "1.0"       "release/1.x"  -             the synthetic game's version 1
//   "1.1"       "release/1.x"  "1.0"         version 2; the default
//   "1.2-beta"  "beta"         "1.1"         version 2 with one more archive
// Every version holds "glr_shared_stuff.zip" with the loose files the installer unpacks.
// With no preferred mirror the trusted URL, written out in full, wins practically every weighted
// choice (its weight counts 1e9 times); set g_state->preferredMirror to "alpha" or "beta" to have
// manifests fetched from that mirror.
//
//   testing_support::OfficialServer server;              // installer trusts server.RootUrl()
//   Ferry::Manifest target = ...server.ManifestUrl("1.1")...
//   server.BreakMirror(0);                                // alpha answers 404 from now on
//   server.Official().Requests();                        // what the official server saw

#include <memory>
#include <string>
#include <vector>

#include "ferry/base/Signature.h"
#include "ferry/manifest/Manifest.h"
#include "support/GameFixtures.h"
#include "support/HttpServers.h"
#include "support/InstallDirFixture.h"
#include "support/TestSupport.h"

namespace testing_support {

struct PublishedVersion {
    std::string name;
    std::string folder;
    std::vector<std::string> depends;
    GameVersion game;
};

// The three versions above, with the game's archive names ("glr_pak000.pk4", "glr_maps/maps.pk4",
// "fms/greyfen/mission1.pk4", ...) and "glr_shared_stuff.zip".
const std::vector<PublishedVersion>& PublishedVersions();
const PublishedVersion& FindPublishedVersion(const std::string& name);

// Sets GLR_TEST_SERVER_ROOT, the server root of the loopback installer builds, for every process
// started from this one while the object lives; the previous value comes back afterwards.
class ScopedLoopbackRoot {
public:
    explicit ScopedLoopbackRoot(const std::string& rootUrl);
    ~ScopedLoopbackRoot();
    ScopedLoopbackRoot(const ScopedLoopbackRoot&) = delete;
    ScopedLoopbackRoot& operator=(const ScopedLoopbackRoot&) = delete;

private:
    bool _hadPrevious;
    std::string _previous;
};

// Mirrors the tree below `from` at `to` with hard links: cheap, and a file published later
// replaces its link instead of writing through it.
void LinkTree(const std::string& from, const std::string& to);

class OfficialServer {
public:
    static constexpr int MIRROR_COUNT = 2;

    struct Options {
        bool pointInstaller = true;           // set this process's server root to RootUrl() while alive
        bool pointLoopbackInstaller = false;  // set GLR_TEST_SERVER_ROOT to RootUrl() while alive
        int limitRate = 0;                    // bytes per second and connection on every server; 0: no limit
        // The official server over https, with a certificate of a test authority (CaFile());
        // the installers started from this process trust it through SSL_CERT_FILE while alive.
        bool tls = false;
    };
    // For the loopback builds of the installer started from this process: their root is set, this
    // process's left alone.
    static Options ForLoopbackInstaller() {
        Options options;
        options.pointInstaller = false;
        options.pointLoopbackInstaller = true;
        return options;
    }
    OfficialServer() : OfficialServer(Options()) {}
    explicit OfficialServer(const Options& options);
    ~OfficialServer();
    OfficialServer(const OfficialServer&) = delete;
    OfficialServer& operator=(const OfficialServer&) = delete;

    // "http://127.0.0.1:PORT/" ("https://" with Options::tls), the installer's server root.
    std::string RootUrl() const { return _official->Url(); }
    // Trusted manifest URL of a version, on the official server.
    std::string ManifestUrl(const std::string& version) const;
    // Mirror i (0 "alpha", 1 "beta"): its name, base URL (ending in "/") and manifest URL.
    std::string MirrorName(int mirror) const;
    std::string MirrorUrl(int mirror) const { return _mirrors.at(mirror)->Url(); }
    std::string MirrorManifestUrl(int mirror, const std::string& version) const;

    NginxServer& Official() { return *_official; }
    NginxServer& Mirror(int mirror) { return *_mirrors.at(mirror); }
    // The test authority's certificate (PEM) that verifies the official server; empty for http.
    std::string CaFile() const { return _certificates ? _certificates->caFile : ""; }
    // The directory the official server serves.
    const std::string& OfficialDir() const { return _officialDir.path(); }

    // The text of ferry/glr_installer.ini as published, and a replacement for it.
    std::string ConfigText() const;
    void PublishConfig(const std::string& text);

    // Publishes ferry/<executableName>.zip holding `build` under the entry `executableName`.
    void PublishInstaller(const std::string& executableName, const std::string& build);

    // Writes FILE.sig, FILE's signature by `secretKey`, beside the configuration, the self-update
    // archive (once published) and every manifest on every server.
    void SignRelease(const Ferry::Ed25519Key& secretKey);
    // The official server serves `bytes` for `relPath` (below its root) instead of what it had.
    void ServeOnOfficial(const std::string& relPath, const std::string& bytes);

    // Replaces version `name` with `game` on every server: its archives and its manifest.
    void PublishVersion(const std::string& name, const GameVersion& game);

    // Every published archive's records at their URLs on each server, and the requests the
    // servers saw since they had seen `RequestCounts()`: for telling which files a run fetched.
    Ferry::Manifest PublishedRecords() const;
    std::vector<size_t> RequestCounts() const;
    std::vector<HttpRequestRecord> RequestsSince(const std::vector<size_t>& counts) const;

    // Mirror i answers 404 for every version file, until RestoreMirror.
    void BreakMirror(int mirror);
    void RestoreMirror(int mirror);
    // Mirror i serves `bytes` for versions/<relPath> instead of the published file.
    void ServeOnMirror(int mirror, const std::string& relPath, const std::string& bytes);
    // Mirror i serves versions/<relPath> with one byte in its middle changed (same size).
    void CorruptOnMirror(int mirror, const std::string& relPath);

private:
    std::string MirrorDir(int mirror) const;

    std::unique_ptr<TestCertificates> _certificates;
    std::unique_ptr<ScopedEnv> _caEnv;
    ScopedTempDir _officialDir;
    std::vector<std::unique_ptr<ScopedTempDir>> _mirrorDirs;
    std::unique_ptr<NginxServer> _official;
    std::vector<std::unique_ptr<NginxServer>> _mirrors;
    std::string _previousRoot;
    bool _pointed = false;
    std::unique_ptr<ScopedLoopbackRoot> _loopbackRoot;
};

}  // namespace testing_support
