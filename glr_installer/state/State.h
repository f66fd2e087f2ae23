#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "ferry/base/Executor.h"
#include "ferry/manifest/Manifest.h"
#include "ferry/update/UpdateProcess.h"
#include "state/InstallerConfig.h"
#include "state/StoredState.h"

// The installer's working data, carried from one wizard page to the next.
class State {
public:
    // The workers of the analysis, the checks beside the download and the repack: one per core.
    Ferry::Executor executor{0};
    InstallerConfig config;
    // What the install directory holds, from the last scan.
    Ferry::Manifest localManifest;
    // True while manifest.iniz holds the records of localManifest (the scan wrote or read it), so
    // that an installation may set them aside; localManifestSetAside then says they are.
    bool localManifestInFile = false;
    bool localManifestSetAside = false;
    InstallState lastInstall;
    // Manifests fetched in this run, by manifest key; only added to until Reset.
    std::map<std::string, Ferry::Manifest> loadedManifests;
    // Where a fetched manifest was read from: an installation sets the loaded manifests aside
    // (the updater holds what it needs of them) and a later evaluation reads them again.
    struct ManifestSource {
        std::string slot;          // the cache slot it was read from
        Ferry::HashDigest digest;  // the digest that slot carried then
        std::string rootUrl;       // the directory its archives are at
    };
    std::map<std::string, ManifestSource> manifestSources;
    // Keys of loadedManifests whose records are set aside: empty there until read again.
    std::set<std::string> setAsideManifests;
    // Plan of the evaluated version, kept for the installation; absent when none is complete.
    std::unique_ptr<Ferry::UpdateProcess> updater;
    // Description of the version whose evaluation is current: name, or name + " & " + custom URL.
    std::string refreshedVersion;
    // The arguments of the last evaluation, for evaluating again without a failed mirror.
    struct Evaluation {
        std::string version;
        std::string customManifestUrl;
        bool bitwiseExact = false;
    } lastEvaluation;
    // Name the game's config file was set aside under by the last installation.
    std::string oldConfigFilename;
    // Mirror picked on the Version page; empty for automatic choice.
    std::string preferredMirror;

    // Forgets everything of this run except what the last installation left behind.
    void Reset();
};

// The one instance, created before main and never destroyed.
extern State* g_state;
