/*
 * Keeps the one release key of the process and checks signatures against it. The key starts as the
 * built-in one and can be replaced; every check asks for it afresh through ReleaseKey, so a
 * replacement counts from the next check on.
 */
#include "state/ReleaseKey.h"

#include <cstring>

#include "ferry/base/Logging.h"
#include "state/BuildIdentity.h"

using Ferry::g_logger;

namespace {

// Only empty text means "no key"; anything else must parse as one, so a mistyped key does not
// silently turn verification off.
std::optional<Ferry::Ed25519Key> KeyOf(const std::string& hex) {
    if (hex.empty())
        return std::nullopt;
    return Ferry::ParseKeyText(hex, "The release key");
}

std::optional<Ferry::Ed25519Key>& CurrentKey() {
    // Created on first use and never deleted, so the reference stays valid even while static
    // objects are being destroyed at exit.
    static std::optional<Ferry::Ed25519Key>* key =
        new std::optional<Ferry::Ed25519Key>(KeyOf(BUILT_IN_RELEASE_PUBLIC_KEY));
    return *key;
}

// The file form: 128 hexadecimal digits, then a line feed or nothing.
bool LooksLikeSignature(const std::string& text) {
    const size_t DIGITS = 2 * sizeof(Ferry::Ed25519Signature);
    // Finds the end of the leading run of digits; npos means that the text is digits throughout.
    size_t digits = text.find_first_not_of("0123456789abcdefABCDEF");
    if (digits == std::string::npos)
        digits = text.size();
    return digits == DIGITS && (text.size() == DIGITS || (text.size() == DIGITS + 1 && text.back() == '\n'));
}

}  // namespace

const std::optional<Ferry::Ed25519Key>& ReleaseKey() {
    static bool told = false;
    if (!CurrentKey() && !told) {
        told = true;
        g_logger->infof("Releases are not verified: this build pins no release key (GLR_RELEASE_PUBLIC_KEY)");
    }
    return CurrentKey();
}

void SetReleaseKey(const std::string& hex) {
    CurrentKey() = KeyOf(hex);
}

void CheckReleaseSignature(const std::string& name, const void* data, size_t size, const std::string& signatureText) {
    const std::optional<Ferry::Ed25519Key>& key = ReleaseKey();
    if (!key)
        return;
    // Told apart here rather than by the reader's error, so that the log shows one message.
    if (!LooksLikeSignature(signatureText))
        g_logger->errorf(Ferry::lcSignatureRefused,
                         "Signature of %s does not match the release key (it is no signature)", name.c_str());
    Ferry::Ed25519Signature signature = Ferry::ParseSignatureText(signatureText, "Signature of " + name);
    if (!Ferry::Verify(*key, data, size, signature))
        g_logger->errorf(Ferry::lcSignatureRefused, "Signature of %s does not match the release key", name.c_str());
}

BuildIdentity OwnBuildIdentity() {
    // If the built-in marker cannot be read as an identity, the plain version with an empty second
    // field stands in.
    std::optional<BuildIdentity> identity = FindBuildIdentity(BUILT_IN_BUILD_IDENTITY, strlen(BUILT_IN_BUILD_IDENTITY));
    return identity ? *identity : BuildIdentity{GLR_INSTALLER_VERSION, ""};
}
