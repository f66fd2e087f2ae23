#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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

// Incremental BLAKE2s-256 without key. Finalize once.
class Hasher {
public:
    Hasher();
    ~Hasher();
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    Hasher& Update(const void* data, uint64_t length);
    HashDigest Finalize();

private:
    static constexpr size_t STATE_SIZE = 256;
    alignas(16) unsigned char _state[STATE_SIZE];  // backend state, sized for either implementation
};

}  // namespace Ferry
