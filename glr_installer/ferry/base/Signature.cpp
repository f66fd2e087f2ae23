/*
 * Reads and writes Ed25519 keys and signatures as hexadecimal text, generates keys, and signs and
 * verifies bytes through OpenSSL. Text from a file goes through ParseHex, which accepts it only
 * when the digits fill the fixed-size array exactly, and HexText writes the same form back. The
 * signing and verifying functions take these raw arrays and build an OpenSSL key object for each
 * call, so no key is kept here between calls. InitCryptoLibrary has to run before the first
 * OpenSSL call in each of them.
 */
#include "ferry/base/Signature.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "ferry/base/CryptoLibrary.h"
#include "ferry/base/FileUtils.h"
#include "ferry/base/Logging.h"

namespace Ferry {

namespace {

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using PkeyHolder = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdCtxHolder = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// Returns -1 for anything but a digit, which is how ParseHex finds where the digits end.
int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A short, printable rendering of what stood where the digits should have been.
std::string Shown(const std::string& text) {
    const size_t MAX_SHOWN = 16;
    std::string shown;
    for (size_t i = 0; i < text.size() && i < MAX_SHOWN; i++) {
        // Without the cast, a byte from 0x80 up could be negative and print as ffffff80 instead of
        // 80.
        unsigned char c = static_cast<unsigned char>(text[i]);
        shown += c >= 32 && c < 127 ? std::string(1, char(c)) : formatMessage("\\x%02x", c);
    }
    return text.size() > MAX_SHOWN ? shown + "..." : shown;
}

template <size_t N>
std::array<uint8_t, N> ParseHex(const std::string& text, const std::string& what, const char* kind) {
    std::array<uint8_t, N> bytes{};
    size_t digits = 0;
    while (digits < text.size() && HexValue(text[digits]) >= 0) digits++;
    std::string rest = text.substr(digits);
    // A key needs exactly 64 digits, a signature 128, and only one line feed may follow; a
    // carriage return before it is refused. The loop below reads 2 * N characters unchecked, so it
    // relies on this error ending the call.
    if (digits != 2 * N || !(rest.empty() || rest == "\n"))
        g_logger->errorf(lcFailure,
                         "%s is not %s: expected %zu hexadecimal digits and a line feed, found %zu digits%s%s",
                         what.c_str(), kind, 2 * N, digits, rest.empty() ? "" : " followed by ",
                         rest.empty() ? "" : ("\"" + Shown(rest) + "\"").c_str());
    // The high digit comes first: "7f" gives 16 * 7 + 15 = 127.
    for (size_t i = 0; i < N; i++) bytes[i] = uint8_t(16 * HexValue(text[2 * i]) + HexValue(text[2 * i + 1]));
    return bytes;
}

template <size_t N>
std::string HexText(const std::array<uint8_t, N>& bytes) {
    static const char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : bytes) {
        text += DIGITS[byte >> 4];
        text += DIGITS[byte & 15];
    }
    return text + "\n";
}

std::string ReadText(const std::string& path) {
    std::vector<uint8_t> data = ReadWholeFile(path);
    // Zero bytes in the file stay in the string, so ParseHex meets them as wrong characters
    // instead of seeing a shorter text.
    return std::string(data.begin(), data.end());
}

PkeyHolder SecretKeyObject(const Ed25519Key& secretKey) {
    InitCryptoLibrary();
    PkeyHolder key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secretKey.data(), secretKey.size()));
    FERRY_ASSERT(key);
    return key;
}

}  // namespace

Ed25519Key ParseKeyText(const std::string& text, const std::string& what) {
    return ParseHex<32>(text, what, "an Ed25519 key");
}

Ed25519Signature ParseSignatureText(const std::string& text, const std::string& what) {
    return ParseHex<64>(text, what, "an Ed25519 signature");
}

std::string KeyText(const Ed25519Key& key) {
    return HexText(key);
}

std::string SignatureText(const Ed25519Signature& signature) {
    return HexText(signature);
}

Ed25519Key ReadKeyFile(const std::string& path) {
    return ParseKeyText(ReadText(path), "Key file " + path);
}

Ed25519Signature ReadSignatureFile(const std::string& path) {
    return ParseSignatureText(ReadText(path), "Signature file " + path);
}

Ed25519Key GenerateSecretKey() {
    InitCryptoLibrary();
    Ed25519Key key;
    // RAND_bytes reports failure as 0 or -1, so only 1 means that the array, uninitialised until
    // here, holds a key.
    if (RAND_bytes(key.data(), int(key.size())) != 1)
        g_logger->errorf(lcFailure, "The system's random source gave no key");
    return key;
}

Ed25519Key PublicKeyOf(const Ed25519Key& secretKey) {
    PkeyHolder key = SecretKeyObject(secretKey);
    Ed25519Key publicKey;
    size_t size = publicKey.size();
    FERRY_ASSERT(EVP_PKEY_get_raw_public_key(key.get(), publicKey.data(), &size) == 1 && size == publicKey.size());
    return publicKey;
}

Ed25519Signature Sign(const Ed25519Key& secretKey, const void* data, size_t size) {
    PkeyHolder key = SecretKeyObject(secretKey);
    MdCtxHolder context(EVP_MD_CTX_new());
    Ed25519Signature signature;
    size_t signatureSize = signature.size();
    // The digest argument stays null because Ed25519 hashes the message itself; OpenSSL refuses a
    // digest named here.
    FERRY_ASSERT(context && EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1);
    // Ed25519 has no update steps in this interface: the whole message must be in memory for one
    // call. signatureSize goes in as the room available and comes back as the bytes written.
    FERRY_ASSERT(EVP_DigestSign(context.get(), signature.data(), &signatureSize,
                                static_cast<const unsigned char*>(data), size) == 1 &&
                 signatureSize == signature.size());
    return signature;
}

bool Verify(const Ed25519Key& publicKey, const void* data, size_t size, const Ed25519Signature& signature) {
    InitCryptoLibrary();
    PkeyHolder key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
    if (!key)
        return false;  // not a point of the curve: no signature holds
    MdCtxHolder context(EVP_MD_CTX_new());
    FERRY_ASSERT(context);
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    // A mismatch gives 0 and other failures may give a negative value, so a plain truth test would
    // accept some failures as valid.
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(), static_cast<const unsigned char*>(data),
                            size) == 1;
}

}  // namespace Ferry
