#pragma once

// The game's Windows icon (GLR_icon.ico) as PNG images, for the icon theme of a Linux desktop.

#include <cstdint>
#include <string>
#include <vector>

namespace OsUtils {

struct IconImage {
    int width = 0, height = 0;
    std::string png;  // the PNG file
};

// Each image of an ICO file that can be read, as PNG: images stored as PNG are taken as they
// are, bitmaps (1, 4, 8, 24 and 32 bits, uncompressed) converted. Entries that are damaged or of
// another kind are left out; an empty result when `ico` is no ICO file.
std::vector<IconImage> ReadIcoImages(const std::vector<uint8_t>& ico);

// A PNG file of 8-bit RGBA pixels, rows top to bottom.
std::string EncodePng(int width, int height, const std::vector<uint8_t>& rgba);

}  // namespace OsUtils
