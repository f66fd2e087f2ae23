/*
 * Creates the shared state and empties it for a new run.
 */
#include "state/State.h"

State* g_state = new State();

void State::Reset() {
    config.Clear();
    localManifest.Clear();
    localManifestInFile = false;
    localManifestSetAside = false;
    // These three share manifest keys, so they are emptied together.
    loadedManifests.clear();
    manifestSources.clear();
    setAsideManifests.clear();
    updater.reset();
    refreshedVersion.clear();
    oldConfigFilename.clear();
    preferredMirror.clear();
}
