#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Ferry {

// A BLAKE2s-256 digest; all zeros means "no hash". Trivially copyable, no constructor:
// a default-constructed digest holds unspecified bytes until cleared, parsed or assigned.
struct HashDigest {
    uint8_t data[32];

    bool operator<(const HashDigest& other) const;
    bool operator==(const HashDigest& other) const;
    bool operator!=(const HashDigest& other) const { return !(*this == other); }
    std::string Hex() const;  // 64 lower-case hex digits
    static constexpr size_t HEX_LENGTH = 2 * sizeof(data);
    void HexTo(char* text) const;  // the same into text[0, HEX_LENGTH)
    void Parse(const char* text);
    void Clear();
};

// The BLAKE2s implementations a build can hold; every one gives the same digests.
enum class HashBackend : uint8_t { Libb2, OpenSsl };
// Those this build holds.
std::vector<HashBackend> AvailableHashBackends();
const char* HashBackendName(HashBackend backend);
// What a Hasher uses unless told otherwise: the faster of those built in, on this machine,
// measured once at first use (well under a millisecond). Which one is faster depends on the CPU,
// and by more than twice.
HashBackend DefaultHashBackend();

// Incremental BLAKE2s-256 without key. Finalize once.
class Hasher {
public:
    Hasher();
    // One of AvailableHashBackends().
    explicit Hasher(HashBackend backend);
    ~Hasher();
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    Hasher& Update(const void* data, uint64_t length);
    HashDigest Finalize();

private:
    static constexpr size_t STATE_SIZE = 256;
    HashBackend _backend;
    alignas(16) unsigned char _state[STATE_SIZE];  // backend state, sized for either implementation
};

}  // namespace Ferry
