#pragma once

// Ed25519 signatures of release files. Keys and signatures are text files holding the raw bytes
// in hexadecimal and a line feed: a public key or a secret key (the 32-byte seed) as 64 digits, a
// signature of a file (of its exact bytes) as 128 digits, stored at the file's path or URL + ".sig".

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace Ferry {

using Ed25519Key = std::array<uint8_t, 32>;
using Ed25519Signature = std::array<uint8_t, 64>;

const char* const SIGNATURE_SUFFIX = ".sig";

// Parses the text of a key or signature file: exactly the digits (either case), then one line
// feed, which may be missing at the very end. `what` names the text in the error, which says
// what was found instead.
Ed25519Key ParseKeyText(const std::string& text, const std::string& what);
Ed25519Signature ParseSignatureText(const std::string& text, const std::string& what);
// Lower-case digits and a line feed: the file forms.
std::string KeyText(const Ed25519Key& key);
std::string SignatureText(const Ed25519Signature& signature);

Ed25519Key ReadKeyFile(const std::string& path);
Ed25519Signature ReadSignatureFile(const std::string& path);

// A fresh secret key from the system's random source.
Ed25519Key GenerateSecretKey();
Ed25519Key PublicKeyOf(const Ed25519Key& secretKey);
Ed25519Signature Sign(const Ed25519Key& secretKey, const void* data, size_t size);
// False for a signature that does not hold, whatever the reason.
bool Verify(const Ed25519Key& publicKey, const void* data, size_t size, const Ed25519Signature& signature);

}  // namespace Ferry
