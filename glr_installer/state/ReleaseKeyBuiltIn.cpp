// Compiled once per executable variant, like the server root, so that a test build can pin a
// key of its own.
#include "state/BuildIdentity.h"
#include "state/ReleaseKey.h"

const char* const BUILT_IN_RELEASE_PUBLIC_KEY = GLR_BUILT_IN_RELEASE_PUBLIC_KEY;

// Read by a self-update from the bytes of a new build, before it runs.
const char BUILT_IN_BUILD_IDENTITY[] =
    "GLR_INSTALLER_BUILD:" GLR_INSTALLER_VERSION ":" GLR_BUILT_IN_RELEASE_PUBLIC_KEY ";";
