#include "State.h"

State* g_state = new State();

void State::Reset() {
    config.Clear();
    refreshedVersion.clear();
    oldConfigFilename.clear();
    preferredMirror.clear();
}
