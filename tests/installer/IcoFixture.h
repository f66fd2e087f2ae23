// ICO files made in the test: a directory of entries, each a bitmap or a PNG.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

inline void PutLe(std::string& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; i++) out += char((value >> (8 * i)) & 0xFF);
}

// A bitmap entry of `bits` per pixel: header, palette (below 24 bits), rows bottom up, then the
// mask, unless `withMask` is false. `pixel(x, y)` gives the stored value: BGRA packed as
// 0xAARRGGBB for 24 and 32 bits, a palette index otherwise; `masked(x, y)` the mask bit.
template <class Pixel, class Masked>
std::string IcoBitmap(int w, int h, int bits, const std::vector<uint32_t>& palette, Pixel pixel, Masked masked,
                      bool withMask = true) {
    std::string out;
    PutLe(out, 40, 4);
    PutLe(out, uint32_t(w), 4);
    PutLe(out, uint32_t(2 * h), 4);
    PutLe(out, 1, 2);
    PutLe(out, uint32_t(bits), 2);
    PutLe(out, 0, 4);  // uncompressed
    for (int i = 0; i < 3; i++) PutLe(out, 0, 4);
    PutLe(out, uint32_t(palette.size()), 4);  // colours used
    PutLe(out, 0, 4);
    for (uint32_t colour : palette) PutLe(out, colour, 4);
    const size_t stride = (size_t(w) * size_t(bits) + 31) / 32 * 4;
    for (int y = h - 1; y >= 0; y--) {
        std::string row(stride, '\0');
        for (int x = 0; x < w; x++) {
            const uint32_t value = pixel(x, y);
            if (bits >= 24) {
                for (int b = 0; b < bits / 8; b++)
                    row[size_t(x) * size_t(bits / 8) + size_t(b)] = char(value >> (8 * b));
            } else {
                const size_t bit = size_t(x) * size_t(bits);
                row[bit / 8] = char(uint8_t(row[bit / 8]) | uint8_t(value << (8 - bits - int(bit % 8))));
            }
        }
        out += row;
    }
    if (withMask) {
        const size_t maskStride = (size_t(w) + 31) / 32 * 4;
        for (int y = h - 1; y >= 0; y--) {
            std::string row(maskStride, '\0');
            for (int x = 0; x < w; x++)
                if (masked(x, y))
                    row[size_t(x) / 8] = char(uint8_t(row[size_t(x) / 8]) | uint8_t(0x80 >> (x % 8)));
            out += row;
        }
    }
    return out;
}

struct IcoEntry {
    int w, h;  // as the directory states them
    std::string data;
};

// The directory, then the entries' data in order.
inline std::vector<uint8_t> MakeIco(const std::vector<IcoEntry>& entries) {
    std::string out;
    PutLe(out, 0, 2);
    PutLe(out, 1, 2);
    PutLe(out, uint32_t(entries.size()), 2);
    uint32_t offset = uint32_t(6 + 16 * entries.size());
    for (const IcoEntry& entry : entries) {
        out += char(entry.w % 256);
        out += char(entry.h % 256);
        out += '\0';
        out += '\0';
        PutLe(out, 1, 2);
        PutLe(out, 32, 2);
        PutLe(out, uint32_t(entry.data.size()), 4);
        PutLe(out, offset, 4);
        offset += uint32_t(entry.data.size());
    }
    for (const IcoEntry& entry : entries) out += entry.data;
    return std::vector<uint8_t>(out.begin(), out.end());
}

}  // namespace testing_support
