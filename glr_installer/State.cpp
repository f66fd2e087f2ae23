/*
 * Holds the global installer state; Reset empties it but leaves lastInstall untouched.
 */
#include "State.h"

State* g_state = new State();

void State::Reset() {
    config.Clear();
    localManifest.Clear();
    loadedManifests.clear();
    refreshedVersion.clear();
    oldConfigFilename.clear();
    preferredMirror.clear();
}
