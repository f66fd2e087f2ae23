#pragma once

// The release key the executable pins. With one, the configuration, every manifest and the
// self-update archive are used only when a signature by it holds for their exact bytes.

#include <cstddef>
#include <optional>
#include <string>

#include "ferry/base/Signature.h"

// The GLR_RELEASE_PUBLIC_KEY build setting: 64 hexadecimal digits, or empty for a build that
// does not verify releases.
extern const char* const BUILT_IN_RELEASE_PUBLIC_KEY;

// The pinned key, or none; the first call in a build without one logs that releases are not
// verified.
const std::optional<Ferry::Ed25519Key>& ReleaseKey();
// For in-process tests, like SetServerRootUrl: reachable from code only. Empty: no key.
void SetReleaseKey(const std::string& hex);

// Unless `signatureText` holds a signature of the bytes by the release key, fails with
// "Signature of NAME does not match the release key". Without a key it does nothing.
void CheckReleaseSignature(const std::string& name, const void* data, size_t size, const std::string& signatureText);
