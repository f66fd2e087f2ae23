/*
 * Turns the images of an ICO file into PNG files held in memory. ReadIcoImages walks the icon's
 * directory and offers each entry to ReadPngEntry, which copies an embedded PNG, and then to
 * ReadBitmapEntry, which unpacks the pixels to RGBA and passes them to EncodePng. Both readers
 * index the data without checking its end, relying on ReadIcoImages to have confirmed that offset
 * and size lie inside it. ICO numbers are little-endian and PNG numbers big-endian, so each has
 * its own helpers.
 */
#include "platform/IconPng.h"

#include <zlib.h>

#include <cstring>

namespace OsUtils {

namespace {

const char PNG_SIGNATURE[] = "\x89PNG\r\n\x1a\n";
// Stated apart because the literal also carries a terminating null.
constexpr size_t PNG_SIGNATURE_SIZE = 8;
constexpr size_t DIR_HEADER = 6, DIR_ENTRY = 16, BITMAP_HEADER = 40;
// No icon of a desktop theme is larger; bigger claims are damage, not icons.
constexpr int MAX_SIDE = 1024;

// Reads a little-endian number from its highest byte down: bytes 34 12 give 0x1234. The caller
// must make sure that `at` + `bytes` stays within the data.
uint32_t Le(const std::vector<uint8_t>& data, size_t at, int bytes) {
    uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; i--) value = value << 8 | data[at + size_t(i)];
    return value;
}

void PutBe32(std::string& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out += char((value >> shift) & 0xFF);
}

// The length written first counts the data alone, while the checksum covers the four type letters
// as well, hence the joined body.
void PutChunk(std::string& out, const char* type, const std::string& data) {
    PutBe32(out, uint32_t(data.size()));
    std::string body = std::string(type, 4) + data;
    out += body;
    PutBe32(out, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
}

// A PNG stored in the icon: its size from its header, the bytes as they are.
bool ReadPngEntry(const std::vector<uint8_t>& data, size_t offset, size_t size, IconImage& image) {
    // 24 bytes reach just past the height: signature 8, chunk length 4, chunk type 4, width 4,
    // height 4. The size test must come first, as the comparisons read that far.
    if (size < 24 || memcmp(&data[offset], PNG_SIGNATURE, PNG_SIGNATURE_SIZE) != 0 ||
        memcmp(&data[offset + 12], "IHDR", 4) != 0)
        return false;
    auto be32 = [&](size_t at) {
        return uint32_t(data[at]) << 24 | uint32_t(data[at + 1]) << 16 | uint32_t(data[at + 2]) << 8 | data[at + 3];
    };
    const uint32_t w = be32(offset + 16), h = be32(offset + 20);
    if (w == 0 || h == 0 || w > MAX_SIDE || h > MAX_SIDE)
        return false;
    image.width = int(w);
    image.height = int(h);
    image.png.assign(reinterpret_cast<const char*>(&data[offset]), size);
    return true;
}

// A bitmap entry: a header, a palette below 24 bits, the colour rows bottom up, then the
// transparency mask (1 bit per pixel, rows bottom up), every row padded to 4 bytes.
bool ReadBitmapEntry(const std::vector<uint8_t>& data, size_t offset, size_t size, IconImage& image) {
    if (size < BITMAP_HEADER || Le(data, offset, 4) != BITMAP_HEADER)
        return false;
    const int32_t w = int32_t(Le(data, offset + 4, 4));
    // The height field counts colour rows and mask rows together, so an icon 32 pixels high says
    // 64; odd, zero and negative values are refused below.
    const int32_t doubledH = int32_t(Le(data, offset + 8, 4));
    const uint32_t bits = Le(data, offset + 14, 2);
    const uint32_t compression = Le(data, offset + 16, 4);
    uint32_t colours = Le(data, offset + 32, 4);
    if (w <= 0 || w > MAX_SIDE || doubledH <= 0 || doubledH % 2 != 0 || doubledH / 2 > MAX_SIDE || compression != 0)
        return false;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32)
        return false;
    const int h = doubledH / 2;
    // Only 1, 4 and 8 bit images index a palette. A count of 0 stands for the full one, 256
    // colours at 8 bits.
    if (bits > 8)
        colours = 0;
    else if (colours == 0 || colours > (1u << bits))
        colours = 1u << bits;
    const size_t paletteAt = offset + BITMAP_HEADER;
    const size_t pixelsAt = paletteAt + size_t(colours) * 4;
    // Rounds a row up to whole 32-bit words: 17 pixels at 24 bits are 408 bits, so 13 words or 52
    // bytes. The mask row of the same image takes 4 bytes.
    const size_t stride = (size_t(w) * bits + 31) / 32 * 4;
    const size_t maskStride = (size_t(w) + 31) / 32 * 4;
    // Cannot overflow, since both sides were limited to MAX_SIDE above.
    const size_t needed = pixelsAt - offset + stride * size_t(h) + maskStride * size_t(h);
    // 32-bit icons may leave the mask out: their alpha says all.
    const bool hasMask = needed <= size;
    if (!hasMask && (bits != 32 || needed - maskStride * size_t(h) > size))
        return false;
    const size_t maskAt = pixelsAt + stride * size_t(h);

    std::vector<uint8_t> rgba(size_t(w) * size_t(h) * 4);
    bool anyAlpha = false;
    for (int y = 0; y < h; y++) {
        // Output row 0 comes from the last stored row, which turns the bottom-up image the right
        // way round.
        const size_t row = pixelsAt + stride * size_t(h - 1 - y);
        for (int x = 0; x < w; x++) {
            uint8_t* out = &rgba[(size_t(y) * size_t(w) + size_t(x)) * 4];
            if (bits >= 24) {
                const size_t at = row + size_t(x) * (bits / 8);
                // Stored as blue, green, red; PNG wants red first. Palette entries below have the
                // same order.
                out[0] = data[at + 2];
                out[1] = data[at + 1];
                out[2] = data[at];
                out[3] = bits == 32 ? data[at + 3] : 255;
                anyAlpha = anyAlpha || (bits == 32 && out[3] != 0);
            } else {
                const size_t bit = size_t(x) * bits;
                // The leftmost pixel sits in the highest bits of a byte. At 4 bits, pixel 2 starts
                // at bit 8 and is shifted by 4, pixel 3 starts at bit 12 and is shifted by 0, so
                // both come from byte 1.
                const uint32_t index = (data[row + bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
                // A palette may be shorter than the bit depth allows; an index past it would read
                // pixel data as a colour, so the whole entry is refused.
                if (index >= colours)
                    return false;
                const size_t at = paletteAt + size_t(index) * 4;
                out[0] = data[at + 2];
                out[1] = data[at + 1];
                out[2] = data[at];
                out[3] = 255;
            }
        }
    }
    // The mask decides where the colours carry no alpha of their own.
    if (hasMask && !anyAlpha)
        for (int y = 0; y < h; y++) {
            const size_t row = maskAt + maskStride * size_t(h - 1 - y);
            for (int x = 0; x < w; x++)
                if (data[row + size_t(x) / 8] >> (7 - x % 8) & 1)
                    rgba[(size_t(y) * size_t(w) + size_t(x)) * 4 + 3] = 0;
        }
    image.width = w;
    image.height = h;
    image.png = EncodePng(w, h, rgba);
    return true;
}

}  // namespace

// `rgba` must hold width * height * 4 bytes; that is not checked here.
std::string EncodePng(int width, int height, const std::vector<uint8_t>& rgba) {
    std::string raw;
    // Each row is one filter byte plus four bytes per pixel: 32 x 32 gives 32 * 129 = 4128 bytes.
    raw.reserve(size_t(height) * (size_t(width) * 4 + 1));
    for (int y = 0; y < height; y++) {
        raw += '\0';  // no filter
        raw.append(reinterpret_cast<const char*>(&rgba[size_t(y) * size_t(width) * 4]), size_t(width) * 4);
    }
    // Room for the worst case; compress2 then sets packedSize to the bytes really used, and the
    // string is cut to that.
    uLongf packedSize = compressBound(uLong(raw.size()));
    std::string packed(packedSize, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(raw.data()),
              uLong(raw.size()), Z_BEST_COMPRESSION);
    packed.resize(packedSize);

    std::string header;
    PutBe32(header, uint32_t(width));
    PutBe32(header, uint32_t(height));
    // The explicit length keeps the null bytes, at which a plain conversion would stop after two.
    header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter, no interlace
    std::string png(PNG_SIGNATURE, PNG_SIGNATURE_SIZE);
    PutChunk(png, "IHDR", header);
    PutChunk(png, "IDAT", packed);
    PutChunk(png, "IEND", "");
    return png;
}

std::vector<IconImage> ReadIcoImages(const std::vector<uint8_t>& ico) {
    std::vector<IconImage> images;
    if (ico.size() < DIR_HEADER || Le(ico, 0, 2) != 0 || Le(ico, 2, 2) != 1)
        return images;
    const size_t count = Le(ico, 4, 2);
    // Three entries, for instance, need 6 + 3 * 16 = 54 bytes before the directory may be read.
    if (ico.size() < DIR_HEADER + count * DIR_ENTRY)
        return images;
    for (size_t i = 0; i < count; i++) {
        const size_t entry = DIR_HEADER + i * DIR_ENTRY;
        const size_t size = Le(ico, entry + 8, 4);
        const size_t offset = Le(ico, entry + 12, 4);
        // Comparing with the remainder avoids a sum that could overflow, and the offset test
        // before it keeps the subtraction from wrapping.
        if (offset >= ico.size() || size > ico.size() - offset)
            continue;
        // ReadPngEntry fills the image only after its checks have passed, so the bitmap attempt
        // starts from an untouched one.
        IconImage image;
        if (ReadPngEntry(ico, offset, size, image) || ReadBitmapEntry(ico, offset, size, image))
            images.push_back(std::move(image));
    }
    return images;
}

}  // namespace OsUtils
