// Compiled once per executable variant, so that a test build can trust its loopback server
// without any run-time switch in the shipped one.
#include "state/ServerRoot.h"

static_assert(IsServerRootWellFormed(GLR_BUILT_IN_SERVER_ROOT_URL),
              "SERVER_ROOT_URL must be \"http://\" or \"https://\" + host + \"/\"");

const char* const BUILT_IN_SERVER_ROOT_URL = GLR_BUILT_IN_SERVER_ROOT_URL;
