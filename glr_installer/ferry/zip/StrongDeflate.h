#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Ferry {

// libdeflate's levels run to 12; above 9 it searches harder than zlib can. Its streams are raw
// deflate that any inflater reads.
constexpr int STRONG_DEFLATE_MAX_LEVEL = 12;

// The whole of `data` as one raw deflate stream from libdeflate at `level` (1-12): the same bytes
// for the same data and level, whatever thread runs it. Empty when the stream would not be
// smaller than the data, which then is best stored.
std::vector<uint8_t> DeflateStrongIfSmaller(const void* data, size_t size, int level);

// Inflates the raw deflate stream `data` into exactly `out.size()` bytes with libdeflate, never
// writing past them. False when the stream is malformed, ends short of that size, would go on
// past it, or leaves bytes unread after its end.
bool InflateExactly(const void* data, size_t size, std::vector<uint8_t>& out);
// The same into `outSize` bytes at `out`.
bool InflateExactlyInto(const void* data, size_t size, uint8_t* out, size_t outSize);

}  // namespace Ferry
