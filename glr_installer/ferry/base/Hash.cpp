/*
 * Computes BLAKE2s-256 digests through libb2 or OpenSSL, whichever are compiled in, and converts
 * digests to and from hex text. A Hasher owns a raw byte buffer and remembers its backend;
 * construction, Update, Finalize and destruction each look up that backend's function table with
 * OpsOf and pass it the buffer. Without an explicit backend, the first Hasher triggers a timing
 * run whose result the whole process then shares. Failed checks and bad hex text leave through
 * errorf, which throws.
 */
#include "ferry/base/Hash.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "ferry/base/CryptoLibrary.h"
#include "ferry/base/Logging.h"

#ifdef FERRY_HASH_LIBB2
#include <blake2.h>
#endif
#ifdef FERRY_HASH_OPENSSL
#include <openssl/evp.h>
#endif

namespace Ferry {

// memcmp compares unsigned bytes from the front, so digests sort in the same order as their
// lower-case hex texts.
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

// Writes exactly HEX_LENGTH characters and no terminating zero; Hex() gets its terminator from the
// string it sized beforehand. The high half of a byte comes first: 0xa3 gives 10, then 3, so "a3".
void HashDigest::HexTo(char* text) const {
    static const char DIGITS[] = "0123456789abcdef";
    for (size_t i = 0; i < sizeof(data); i++) {
        text[2 * i] = DIGITS[data[i] >> 4];
        text[2 * i + 1] = DIGITS[data[i] & 15];
    }
}

// Upper-case digits are refused like any other character. errorf throws, so no return is needed
// after it.
static int HexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    g_logger->errorf(lcFailure, "Cannot parse hex digest digit %c", c);
}

void HashDigest::Parse(const char* text) {
    size_t length = strlen(text);
    // Checked before the loop, which reads 64 characters without looking for the end of the text.
    if (length != 2 * sizeof(data))
        g_logger->errorf(lcFailure, "Hex digest has wrong length %d", int(length));
    for (size_t i = 0; i < sizeof(data); i++) {
        // Two statements, so the first bad digit is the one reported.
        int high = HexDigitValue(text[2 * i]);
        int low = HexDigitValue(text[2 * i + 1]);
        // For "a3" this is 16 * 10 + 3 = 163. If a later digit is bad, the bytes already stored
        // stay changed.
        data[i] = uint8_t(16 * high + low);
    }
}

void HashDigest::Clear() {
    memset(data, 0, sizeof(data));
}

namespace {

// Each backend's operations on the Hasher's state.
struct BackendOps {
    void (*init)(unsigned char* state);
    void (*destroy)(unsigned char* state);
    void (*update)(unsigned char* state, const uint8_t* bytes, size_t length);
    void (*finalize)(unsigned char* state, HashDigest& digest);
};

#ifdef FERRY_HASH_LIBB2
// 256 repeats Hasher::STATE_SIZE, which is private there; the two must change together.
static_assert(sizeof(blake2s_state) <= 256, "Hasher state too small");
blake2s_state* Libb2State(unsigned char* state) {
    return reinterpret_cast<blake2s_state*>(state);
}
const BackendOps LIBB2_OPS = {
    [](unsigned char* state) { FERRY_ASSERT(blake2s_init(Libb2State(state), BLAKE2S_OUTBYTES) == 0); },
    [](unsigned char*) {},
    [](unsigned char* state, const uint8_t* bytes, size_t length) { blake2s_update(Libb2State(state), bytes, length); },
    [](unsigned char* state, HashDigest& digest) {
        FERRY_ASSERT(blake2s_final(Libb2State(state), digest.data, sizeof(digest.data)) == 0);
    },
};
#endif

#ifdef FERRY_HASH_OPENSSL
// Only a pointer lives in the Hasher's buffer here, with the context itself on the heap. Returning
// a reference lets init store the pointer that the other operations read back, and destroy must
// free it.
EVP_MD_CTX*& OpenSslContext(unsigned char* state) {
    return *reinterpret_cast<EVP_MD_CTX**>(state);
}
const BackendOps OPENSSL_OPS = {
    [](unsigned char* state) {
        InitCryptoLibrary();
        EVP_MD_CTX*& context = OpenSslContext(state);
        context = EVP_MD_CTX_new();
        FERRY_ASSERT(context && EVP_DigestInit_ex(context, EVP_blake2s256(), nullptr) == 1);
    },
    [](unsigned char* state) { EVP_MD_CTX_free(OpenSslContext(state)); },
    [](unsigned char* state, const uint8_t* bytes, size_t length) {
        EVP_DigestUpdate(OpenSslContext(state), bytes, length);
    },
    [](unsigned char* state, HashDigest& digest) {
        unsigned int size = 0;
        FERRY_ASSERT(EVP_DigestFinal_ex(OpenSslContext(state), digest.data, &size) == 1 && size == sizeof(digest.data));
    },
};
#endif

// An enumerator exists for each backend even when its code is left out of the build, so asking for
// an absent one ends in the error below.
const BackendOps& OpsOf(HashBackend backend) {
    switch (backend) {
#ifdef FERRY_HASH_LIBB2
    case HashBackend::Libb2:
        return LIBB2_OPS;
#endif
#ifdef FERRY_HASH_OPENSSL
    case HashBackend::OpenSsl:
        return OPENSSL_OPS;
#endif
    default:
        break;
    }
    g_logger->errorf(lcFailure, "The BLAKE2s backend %s is not built in", HashBackendName(backend));
}

// The backend that hashes a sample fastest, best of a few rounds so that one preemption cannot
// decide; on a tie the first built in.
HashBackend MeasureFasterBackend() {
    const std::vector<HashBackend> backends = AvailableHashBackends();
    if (backends.size() == 1)
        return backends.front();
    constexpr size_t SAMPLE_BYTES = 64u << 10;
    constexpr int ROUNDS = 3;
    const std::vector<uint8_t> sample(SAMPLE_BYTES, 0x5a);
    std::vector<std::chrono::nanoseconds> best(backends.size(), std::chrono::nanoseconds::max());
    for (int round = 0; round < ROUNDS; round++)
        for (size_t i = 0; i < backends.size(); i++) {
            const auto start = std::chrono::steady_clock::now();
            // The backend is named explicitly: a default Hasher would call DefaultHashBackend,
            // whose static is still being initialized by this very measurement. The time includes
            // setting up and destroying the state.
            Hasher(backends[i]).Update(sample.data(), sample.size()).Finalize();
            best[i] = std::min(best[i], std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::steady_clock::now() - start));
        }
    return backends[size_t(std::min_element(best.begin(), best.end()) - best.begin())];
}

}  // namespace

std::vector<HashBackend> AvailableHashBackends() {
    return {
#ifdef FERRY_HASH_LIBB2
        HashBackend::Libb2,
#endif
#ifdef FERRY_HASH_OPENSSL
        HashBackend::OpenSsl,
#endif
    };
}

const char* HashBackendName(HashBackend backend) {
    return backend == HashBackend::Libb2 ? "libb2" : "openssl";
}

HashBackend DefaultHashBackend() {
    // Initialization of a local static runs once even with several threads; the others wait for
    // the result.
    static const HashBackend chosen = MeasureFasterBackend();
    return chosen;
}

Hasher::Hasher() : Hasher(DefaultHashBackend()) {}

Hasher::Hasher(HashBackend backend) : _backend(backend) {
    OpsOf(_backend).init(_state);
}

Hasher::~Hasher() {
    OpsOf(_backend).destroy(_state);
}

Hasher& Hasher::Update(const void* data, uint64_t length) {
    // Both take size_t; fed in bounded chunks so that no length is ever truncated.
    const BackendOps& ops = OpsOf(_backend);
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    while (length > 0) {
        // At most 1 GiB per call: a length of 2.5 GiB is fed as 1, 1 and 0.5 GiB. A length of zero
        // never reaches the backend.
        const size_t chunk = size_t(length < (1u << 30) ? length : (1u << 30));
        ops.update(_state, bytes, chunk);
        bytes += chunk;
        length -= chunk;
    }
    return *this;
}

HashDigest Hasher::Finalize() {
    HashDigest digest;
    OpsOf(_backend).finalize(_state, digest);
    return digest;
}

}  // namespace Ferry
