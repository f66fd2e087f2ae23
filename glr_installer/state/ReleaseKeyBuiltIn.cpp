// Compiled once per executable variant, like the server root, so that a test build can pin a
// key of its own.
#include "state/ReleaseKey.h"

const char* const BUILT_IN_RELEASE_PUBLIC_KEY = GLR_BUILT_IN_RELEASE_PUBLIC_KEY;
