#include "state/BuildIdentity.h"

#include <algorithm>
#include <cstring>

#include "state/ReleaseDigests.h"

namespace {

// Also in the code that looks for it, there followed by no record: a search passes over it.
const char MARKER[] = "GLR_INSTALLER_BUILD:";
constexpr size_t MARKER_LENGTH = sizeof(MARKER) - 1;
constexpr size_t KEY_DIGITS = 64;
constexpr size_t MAX_VERSION_LENGTH = 32;

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The record at `at` when one is there whole: VERSION ":" (KEY or nothing) ";".
std::optional<BuildIdentity> ReadRecord(const char* at, const char* end) {
    const char* limit = at + std::min(size_t(end - at), MAX_VERSION_LENGTH + 1);
    const char* colon = std::find(at, limit, ':');
    if (colon == limit)
        return std::nullopt;
    BuildIdentity identity;
    identity.version.assign(at, colon);
    if (!IsInstallerVersion(identity.version))
        return std::nullopt;
    const char* key = colon + 1;
    if (key < end && *key == ';')
        return identity;
    if (size_t(end - key) <= KEY_DIGITS || key[KEY_DIGITS] != ';' || !std::all_of(key, key + KEY_DIGITS, IsHexDigit))
        return std::nullopt;
    identity.releaseKey.assign(key, KEY_DIGITS);
    return identity;
}

}  // namespace

std::optional<BuildIdentity> FindBuildIdentity(const void* data, size_t size) {
    const char* begin = static_cast<const char*>(data);
    const char* end = begin + size;
    for (const char* at = begin; (at = std::search(at, end, MARKER, MARKER + MARKER_LENGTH)) != end; at++) {
        std::optional<BuildIdentity> identity = ReadRecord(at + MARKER_LENGTH, end);
        if (identity)
            return identity;
    }
    return std::nullopt;
}
