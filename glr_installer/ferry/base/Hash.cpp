#include "ferry/base/Hash.h"

#include <cstdio>
#include <cstring>

#include "ferry/base/Logging.h"

#ifdef FERRY_HASH_LIBB2
#include <blake2.h>
#else
#include <openssl/evp.h>
#endif

namespace Ferry {

bool HashDigest::operator<(const HashDigest& other) const {
    return memcmp(data, other.data, sizeof(data)) < 0;
}

bool HashDigest::operator==(const HashDigest& other) const {
    return memcmp(data, other.data, sizeof(data)) == 0;
}

std::string HashDigest::Hex() const {
    std::string text(HEX_LENGTH, '0');
    HexTo(text.data());
    return text;
}

void HashDigest::HexTo(char* text) const {
    static const char DIGITS[] = "0123456789abcdef";
    for (size_t i = 0; i < sizeof(data); i++) {
        text[2 * i] = DIGITS[data[i] >> 4];
        text[2 * i + 1] = DIGITS[data[i] & 15];
    }
}

static int HexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    g_logger->errorf(lcFailure, "Cannot parse hex digest digit %c", c);
}

void HashDigest::Parse(const char* text) {
    size_t length = strlen(text);
    if (length != 2 * sizeof(data))
        g_logger->errorf(lcFailure, "Hex digest has wrong length %d", int(length));
    for (size_t i = 0; i < sizeof(data); i++) {
        // Two statements, so the first bad digit is the one reported.
        int high = HexDigitValue(text[2 * i]);
        int low = HexDigitValue(text[2 * i + 1]);
        data[i] = uint8_t(16 * high + low);
    }
}

void HashDigest::Clear() {
    memset(data, 0, sizeof(data));
}

#ifdef FERRY_HASH_LIBB2

static_assert(sizeof(blake2s_state) <= 256, "Hasher state too small");
#define STATE reinterpret_cast<blake2s_state*>(_state)

Hasher::Hasher() {
    int res = blake2s_init(STATE, BLAKE2S_OUTBYTES);
    FERRY_ASSERT(res == 0);
}

Hasher::~Hasher() {}

Hasher& Hasher::Update(const void* data, uint64_t length) {
    // libb2 takes size_t; feed in bounded chunks so no length is ever truncated.
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    while (length > 0) {
        size_t chunk = size_t(length < (1u << 30) ? length : (1u << 30));
        blake2s_update(STATE, bytes, chunk);
        bytes += chunk;
        length -= chunk;
    }
    return *this;
}

HashDigest Hasher::Finalize() {
    HashDigest digest;
    int res = blake2s_final(STATE, digest.data, sizeof(digest.data));
    FERRY_ASSERT(res == 0);
    return digest;
}

#else

// OpenSSL's EVP BLAKE2s-256: the same function as libb2's, and the faster of the two.
#define CTX (*reinterpret_cast<EVP_MD_CTX**>(_state))

Hasher::Hasher() {
    CTX = EVP_MD_CTX_new();
    FERRY_ASSERT(CTX && EVP_DigestInit_ex(CTX, EVP_blake2s256(), nullptr) == 1);
}

Hasher::~Hasher() {
    EVP_MD_CTX_free(CTX);
}

Hasher& Hasher::Update(const void* data, uint64_t length) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    while (length > 0) {
        size_t chunk = size_t(length < (1u << 30) ? length : (1u << 30));
        EVP_DigestUpdate(CTX, bytes, chunk);
        bytes += chunk;
        length -= chunk;
    }
    return *this;
}

HashDigest Hasher::Finalize() {
    HashDigest digest;
    unsigned int size = 0;
    FERRY_ASSERT(EVP_DigestFinal_ex(CTX, digest.data, &size) == 1 && size == sizeof(digest.data));
    return digest;
}

#endif

}  // namespace Ferry
