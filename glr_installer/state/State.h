#pragma once

#include <map>
#include <memory>
#include <string>

#include "ferry/manifest/Manifest.h"
#include "ferry/update/UpdateProcess.h"
#include "state/InstallerConfig.h"
#include "state/StoredState.h"

// The installer's working data, carried from one wizard page to the next.
class State {
public:
    InstallerConfig config;
    // What the install directory holds, from the last scan.
    Ferry::Manifest localManifest;
    InstallState lastInstall;
    // Manifests fetched in this run, by manifest key; only added to until Reset.
    std::map<std::string, Ferry::Manifest> loadedManifests;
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
