// The server root of the loopback test builds of the installer, linked instead of
// ServerRootBuiltIn.cpp: the tests start their official server on a free port and hand its root
// over in GLR_TEST_SERVER_ROOT. The shipped executable never contains this file, so nothing at
// run time can move its trusted root.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "state/ServerRoot.h"

namespace {

const char* const LOOPBACK_PREFIXES[] = {"http://127.0.0.1:", "https://127.0.0.1:"};

bool OnLoopback(const char* url) {
    for (const char* prefix : LOOPBACK_PREFIXES)
        if (strncmp(url, prefix, strlen(prefix)) == 0)
            return true;
    return false;
}

// Read before main: the root is fixed for the life of the process, as the built-in one is.
const char* LoopbackRoot() {
    const char* url = getenv("GLR_TEST_SERVER_ROOT");
    // Loopback only: a test build must not be talked into trusting another host.
    if (!url || !OnLoopback(url) || !IsServerRootWellFormed(url)) {
        fprintf(stderr,
                "GLR_TEST_SERVER_ROOT must name the loopback official server (\"http://127.0.0.1:PORT/\" or "
                "\"https://127.0.0.1:PORT/\"), not \"%s\"\n",
                url ? url : "");
        _Exit(64);
    }
    return strdup(url);
}

}  // namespace

const char* const BUILT_IN_SERVER_ROOT_URL = LoopbackRoot();
