#pragma once

// What a build of the installer says of itself in its own bytes, so that a self-update can tell,
// before it runs a new build, which version that is and whether it pins a release key.

#include <cstddef>
#include <optional>
#include <string>

// The installer's version; raised with every build published for self-update.
#define GLR_INSTALLER_VERSION "1.10"

struct BuildIdentity {
    std::string version;     // dotted decimal
    std::string releaseKey;  // 64 hexadecimal digits; empty for a build that verifies nothing
};

// The identity found in a build's bytes; none in a build that predates it or that is no build of
// the installer.
std::optional<BuildIdentity> FindBuildIdentity(const void* data, size_t size);

// The record a build carries: "GLR_INSTALLER_BUILD:" VERSION ":" KEY ";", KEY empty for a build
// that pins none. Defined beside the pinned key (ReleaseKeyBuiltIn.cpp).
extern const char BUILT_IN_BUILD_IDENTITY[];
// This build's, read from that record.
BuildIdentity OwnBuildIdentity();
