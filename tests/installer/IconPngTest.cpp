// The game's ICO icon as PNG images for the desktop's icon theme.

#include <gtest/gtest.h>

#include <FL/Fl_PNG_Image.H>

#include <cstdint>
#include <string>
#include <vector>

#include "installer/IcoFixture.h"
#include "platform/IconPng.h"

using namespace testing_support;
using OsUtils::IconImage;

namespace {

struct Rgba {
    int r, g, b, a;
    bool operator==(const Rgba& o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
};
std::ostream& operator<<(std::ostream& out, const Rgba& c) {
    return out << "(" << c.r << "," << c.g << "," << c.b << "," << c.a << ")";
}

// The PNG decoded by the toolkit's reader, which also proves it a well-formed file.
struct Decoded {
    int w = 0, h = 0, depth = 0;
    std::vector<uint8_t> pixels;
    Rgba At(int x, int y) const {
        const uint8_t* p = &pixels[(size_t(y) * size_t(w) + size_t(x)) * size_t(depth)];
        return {p[0], p[1], p[2], depth == 4 ? p[3] : 255};
    }
};
Decoded Decode(const std::string& png) {
    Fl_PNG_Image image(nullptr, reinterpret_cast<const unsigned char*>(png.data()), int(png.size()));
    Decoded decoded;
    if (image.fail() || image.w() == 0)
        return decoded;
    decoded.w = image.w();
    decoded.h = image.h();
    decoded.depth = image.d();
    const uint8_t* data = reinterpret_cast<const uint8_t*>(image.data()[0]);
    decoded.pixels.assign(data, data + size_t(image.w()) * size_t(image.h()) * size_t(image.d()));
    return decoded;
}

TEST(IconPng, EncodedPngReadsBack) {
    std::vector<uint8_t> rgba;
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 5; x++) rgba.insert(rgba.end(), {uint8_t(x * 50), uint8_t(y * 100), 7, uint8_t(255 - x)});
    const Decoded decoded = Decode(OsUtils::EncodePng(5, 3, rgba));
    ASSERT_EQ(decoded.w, 5);
    ASSERT_EQ(decoded.h, 3);
    ASSERT_EQ(decoded.depth, 4);
    EXPECT_EQ(decoded.At(0, 0), (Rgba{0, 0, 7, 255}));
    EXPECT_EQ(decoded.At(4, 2), (Rgba{200, 200, 7, 251}));
}

// Every kind of entry a Windows icon holds, top-left pixel and bottom-right pixel told apart so
// that the row order shows.
TEST(IconPng, EachKindOfEntry) {
    auto corner = [](int w, int h) { return [w, h](int x, int y) { return x == w - 1 && y == h - 1; }; };
    const std::string png48 = OsUtils::EncodePng(48, 48, std::vector<uint8_t>(48 * 48 * 4, 0x80));
    const std::vector<uint8_t> ico = MakeIco({
        // 32 bits with alpha: the mask is not read.
        {16, 16,
         IcoBitmap(
             16, 16, 32, {}, [](int x, int y) { return x == 0 && y == 0 ? 0x80FF0000u : 0xFF00FF00u; },
             [](int, int) { return true; })},
        // 24 bits: the mask makes the bottom-right pixel transparent.
        {32, 32,
         IcoBitmap(
             32, 32, 24, {}, [](int x, int y) { return x == 0 && y == 0 ? 0x0000FFu : 0x102030u; }, corner(32, 32))},
        // 4 bits with a palette of two colours.
        {24, 24,
         IcoBitmap(
             24, 24, 4, {0x00000000u, 0x00FFFFFFu}, [](int x, int) { return uint32_t(x % 2); },
             [](int, int) { return false; })},
        // 1 bit, 20 pixels wide: rows padded to 4 bytes.
        {20, 20,
         IcoBitmap(
             20, 20, 1, {0x00FF0000u, 0x000000FFu}, [](int x, int y) { return uint32_t(x == y); },
             [](int, int) { return false; })},
        // Stored as PNG: taken as it is.
        {48, 48, png48},
        // 32 bits without a mask.
        {22, 22,
         IcoBitmap(
             22, 22, 32, {}, [](int, int) { return 0xFF123456u; }, [](int, int) { return false; }, false)},
    });
    const std::vector<IconImage> images = OsUtils::ReadIcoImages(ico);
    ASSERT_EQ(images.size(), 6u);

    Decoded a = Decode(images[0].png);
    ASSERT_EQ(a.w, 16);
    EXPECT_EQ(a.At(0, 0), (Rgba{255, 0, 0, 128}));
    EXPECT_EQ(a.At(15, 15), (Rgba{0, 255, 0, 255}));

    Decoded b = Decode(images[1].png);
    ASSERT_EQ(b.w, 32);
    EXPECT_EQ(b.At(0, 0), (Rgba{0, 0, 255, 255}));
    EXPECT_EQ(b.At(1, 0), (Rgba{0x10, 0x20, 0x30, 255}));
    EXPECT_EQ(b.At(31, 31).a, 0);

    Decoded c = Decode(images[2].png);
    ASSERT_EQ(c.w, 24);
    EXPECT_EQ(c.At(0, 5), (Rgba{0, 0, 0, 255}));
    EXPECT_EQ(c.At(1, 5), (Rgba{255, 255, 255, 255}));

    Decoded d = Decode(images[3].png);
    ASSERT_EQ(d.w, 20);
    EXPECT_EQ(d.At(19, 19), (Rgba{0, 0, 255, 255}));
    EXPECT_EQ(d.At(18, 19), (Rgba{255, 0, 0, 255}));

    EXPECT_EQ(images[4].width, 48);
    EXPECT_EQ(images[4].png, png48);

    Decoded f = Decode(images[5].png);
    ASSERT_EQ(f.w, 22);
    EXPECT_EQ(f.At(21, 21), (Rgba{0x12, 0x34, 0x56, 255}));
}

// Whatever the file holds, reading stays inside it: damaged entries are left out.
TEST(IconPng, DamagedFilesAndEntries) {
    EXPECT_TRUE(OsUtils::ReadIcoImages({'i', 'c', 'o', 'n'}).empty());
    EXPECT_TRUE(OsUtils::ReadIcoImages({}).empty());
    const std::string good = IcoBitmap(
        16, 16, 32, {}, [](int, int) { return 0xFF000000u; }, [](int, int) { return false; });
    std::vector<uint8_t> ico = MakeIco({{16, 16, good}, {16, 16, good.substr(0, 100)}});
    // The second entry claims more bytes than the file has.
    ico[6 + 16 + 8] = 0xFF;
    ico[6 + 16 + 9] = 0xFF;
    EXPECT_EQ(OsUtils::ReadIcoImages(ico).size(), 1u);
    // A header too short for its rows, absurd sizes, compression, a palette index past the palette.
    std::string shortRows = good.substr(0, 40 + 16 * 4 * 10);
    std::string huge = good;
    huge[5] = 0x10;  // width 4096
    std::string compressed = good;
    compressed[16] = 1;
    const std::string badIndex = IcoBitmap(
        8, 8, 4, {0u, 0u}, [](int, int) { return 5u; }, [](int, int) { return false; });
    std::vector<uint8_t> bad = MakeIco({{16, 16, shortRows}, {16, 16, huge}, {16, 16, compressed}, {8, 8, badIndex}});
    EXPECT_TRUE(OsUtils::ReadIcoImages(bad).empty());
    // A directory longer than the file.
    std::vector<uint8_t> truncated = MakeIco({{16, 16, good}});
    truncated.resize(12);
    EXPECT_TRUE(OsUtils::ReadIcoImages(truncated).empty());
}

}  // namespace
