#pragma once

// The loopback update server of OfficialServer.h with one misbehaving member: either the mirror
// "alpha" or the official server itself is tests/servers/fault_server.py answering in a chosen
// mode, while everything else is a sound nginx.
//
// The configuration weighs "alpha" far above every other URL and "beta" above the official
// server, so that the installer takes the providers' manifests (and with them every remote
// archive) from "alpha" first, and turns to "beta" when "alpha" fails.
//
//   HostileUpdateServer server(HostileRole::Mirror, "wrongbytes@archives");
//   ... run GLR_LOOPBACK_INSTALLER_PATH, which trusts server.RootUrl() ...
//   server.PublishHostile("versions/1.1/manifest.iniz", bytes);   // only the hostile member
//   server.PublishEverywhere("versions/1.1/glr_pak000.pk4", bytes); // every server
//
// Every server listens on a free port; the loopback installer builds started while the object
// lives trust its official server (ScopedLoopbackRoot).

#include <memory>
#include <string>

#include "ferry/base/Ini.h"
#include "support/GameFixtures.h"
#include "support/HttpServers.h"
#include "support/OfficialServer.h"
#include "support/TestSupport.h"

namespace testing_support {

enum class HostileRole { Mirror, Official };

class HostileUpdateServer {
public:
    // With `pointInstaller`, this process's own installer code trusts RootUrl() too while the
    // object lives (tests that drive the installer in-process; Mirror role only).
    HostileUpdateServer(HostileRole role, const std::string& mode, bool pointInstaller = false);

    // The trusted root: the official server's "http://127.0.0.1:PORT/".
    std::string RootUrl() const;
    // The text of ferry/glr_installer.ini as published.
    std::string ConfigText() const;

    // Serves `bytes` as `relPath` (below the official root, e.g. "versions/1.1/x.pk4") from the
    // misbehaving member only, or from every server.
    void PublishHostile(const std::string& relPath, const std::string& bytes);
    void PublishEverywhere(const std::string& relPath, const std::string& bytes);
    // Publishes `game` as version `name` on every server: its archives and its manifest.
    void PublishVersionEverywhere(const std::string& name, const GameVersion& game);

    // A version's published manifest as INI data, and the same written as a checksummed zip.
    Ferry::IniData PublishedManifest(const std::string& version) const;
    static std::string ManifestBytes(const Ferry::IniData& manifest);

    // Mirror role: points "alpha" at a sound nginx from now on, as when a broken mirror is mended.
    void HealMirror();

    FaultServer& Faults() { return *_faults; }
    // The sound servers: the official one and the mirrors "alpha" (once healed) and "beta".
    OfficialServer& Sound() { return *_sound; }

private:
    HostileRole _role;
    std::string _alphaUrl;
    std::unique_ptr<OfficialServer> _sound;
    ScopedTempDir _hostileRoot;
    std::unique_ptr<FaultServer> _faults;
    std::unique_ptr<ScopedLoopbackRoot> _loopbackRoot;
};

}  // namespace testing_support
