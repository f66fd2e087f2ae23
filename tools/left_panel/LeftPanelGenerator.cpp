// Paints the installer's left-panel picture (a dusky landscape under the game's name) and writes
// it as a baseline JPEG plus a C++ source file holding the same bytes.
// Usage: left_panel_generator OUT.jpg OUT.cpp

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int WIDTH = 325;
constexpr int HEIGHT = 550;
constexpr int QUALITY = 88;

struct Rgb {
    double r, g, b;
};

Rgb Mix(Rgb a, Rgb b, double t) {
    t = std::clamp(t, 0.0, 1.0);
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

class Canvas {
public:
    Canvas() : _pixels(WIDTH * HEIGHT) {}
    Rgb& At(int x, int y) { return _pixels[y * WIDTH + x]; }
    void Blend(int x, int y, Rgb colour, double alpha) {
        if (x < 0 || y < 0 || x >= WIDTH || y >= HEIGHT)
            return;
        At(x, y) = Mix(At(x, y), colour, alpha);
    }
    std::vector<unsigned char> Bytes() const {
        std::vector<unsigned char> bytes;
        bytes.reserve(_pixels.size() * 3);
        for (const Rgb& p : _pixels)
            for (double c : {p.r, p.g, p.b}) bytes.push_back((unsigned char)std::clamp((int)std::lround(c), 0, 255));
        return bytes;
    }

private:
    std::vector<Rgb> _pixels;
};

// Deterministic pseudo-random numbers, so every build paints the same picture.
unsigned Next(unsigned& state) {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

const Rgb SKY_TOP = {18, 16, 46};
const Rgb SKY_MIDDLE = {92, 52, 98};
const Rgb HORIZON = {238, 132, 74};
const Rgb SUN = {255, 214, 150};
constexpr int HORIZON_Y = 360;

void PaintSky(Canvas& canvas) {
    for (int y = 0; y < HEIGHT; y++) {
        double t = (double)y / HORIZON_Y;
        Rgb colour = t < 0.55 ? Mix(SKY_TOP, SKY_MIDDLE, t / 0.55) : Mix(SKY_MIDDLE, HORIZON, (t - 0.55) / 0.45);
        for (int x = 0; x < WIDTH; x++) canvas.At(x, y) = colour;
    }
    unsigned seed = 20220317u;
    for (int i = 0; i < 140; i++) {
        int x = Next(seed) % WIDTH;
        int y = Next(seed) % 200;
        double brightness = 0.25 + (Next(seed) % 100) / 160.0;
        canvas.Blend(x, y, {255, 250, 235}, brightness * (1.0 - y / 220.0));
    }
}

void PaintSun(Canvas& canvas) {
    const double cx = 210, cy = HORIZON_Y - 28, radius = 30;
    for (int y = 0; y < HEIGHT; y++)
        for (int x = 0; x < WIDTH; x++) {
            double d = std::hypot(x - cx, y - cy);
            if (d < radius)
                canvas.Blend(x, y, SUN, 0.95);
            else if (d < radius * 4)
                canvas.Blend(x, y, SUN, 0.35 * std::pow(1.0 - (d - radius) / (radius * 3), 2));
        }
}

// A ridge line made of a few sine waves; everything below it takes the ridge's colour.
void PaintRidge(Canvas& canvas, double baseY, double amplitude, double phase, Rgb colour, Rgb haze) {
    for (int x = 0; x < WIDTH; x++) {
        double u = x / (double)WIDTH;
        double ridge = baseY - amplitude * (0.55 * std::sin(u * 5.1 + phase) + 0.3 * std::sin(u * 13.7 + phase * 2) +
                                            0.15 * std::sin(u * 31.0 + phase * 3));
        for (int y = std::max(0, (int)ridge); y < HEIGHT; y++) {
            double depth = (y - ridge) / 160.0;
            canvas.At(x, y) = Mix(haze, colour, 0.55 + depth);
        }
    }
}

void PaintLake(Canvas& canvas) {
    const int top = 470;
    for (int y = top; y < HEIGHT; y++)
        for (int x = 0; x < WIDTH; x++) {
            int mirrored = top - (y - top) - 1;
            Rgb reflected = canvas.At(x, std::max(0, mirrored));
            double ripple = 0.5 + 0.5 * std::sin(y * 1.7 + std::sin(x * 0.05) * 2.0);
            canvas.At(x, y) = Mix(Mix(reflected, {20, 22, 48}, 0.55), {240, 160, 110}, 0.08 * ripple);
        }
}

// 5 x 7 capitals, enough for the title.
struct Glyph {
    char letter;
    const char* rows[7];
};
const Glyph FONT[] = {
    {'A', {".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'C', {".###.", "#...#", "#....", "#....", "#....", "#...#", ".###."}},
    {'E', {"#####", "#....", "#....", "####.", "#....", "#....", "#####"}},
    {'G', {".###.", "#...#", "#....", "#.###", "#...#", "#...#", ".###."}},
    {'H', {"#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'I', {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "#####"}},
    {'L', {"#....", "#....", "#....", "#....", "#....", "#....", "#####"}},
    {'M', {"#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#"}},
    {'N', {"#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#", "#...#"}},
    {'O', {".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'R', {"####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"}},
    {'S', {".####", "#....", "#....", ".###.", "....#", "....#", "####."}},
    {'T', {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."}},
};

const Glyph* FindGlyph(char letter) {
    for (const Glyph& glyph : FONT)
        if (glyph.letter == letter)
            return &glyph;
    return nullptr;
}

// Centred text, `scale` pixels per font dot, with a soft shadow.
void PaintText(Canvas& canvas, const char* text, int top, int scale, int spacing, Rgb colour) {
    int count = (int)strlen(text);
    int width = count * 5 * scale + (count - 1) * spacing;
    int left = (WIDTH - width) / 2;
    for (int pass = 0; pass < 2; pass++) {
        int shift = pass == 0 ? 2 : 0;
        Rgb ink = pass == 0 ? Rgb{10, 8, 24} : colour;
        double alpha = pass == 0 ? 0.6 : 1.0;
        for (int i = 0; i < count; i++) {
            const Glyph* glyph = FindGlyph(text[i]);
            if (!glyph)
                continue;
            int x0 = left + i * (5 * scale + spacing) + shift;
            for (int row = 0; row < 7; row++)
                for (int col = 0; col < 5; col++)
                    if (glyph->rows[row][col] == '#')
                        for (int dy = 0; dy < scale; dy++)
                            for (int dx = 0; dx < scale; dx++)
                                canvas.Blend(x0 + col * scale + dx, top + shift + row * scale + dy, ink, alpha);
        }
    }
}

std::vector<unsigned char> EncodeJpeg(const std::vector<unsigned char>& rgb) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = WIDTH;
    cinfo.image_height = HEIGHT;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, QUALITY, TRUE);  // baseline: no progressive scans, 8-bit tables
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<unsigned char*>(&rgb[cinfo.next_scanline * WIDTH * 3]);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::vector<unsigned char> jpeg(buffer, buffer + size);
    free(buffer);
    return jpeg;
}

bool WriteBytes(const char* path, const std::string& bytes) {
    FILE* f = fopen(path, "wb");
    if (!f)
        return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

std::string AsCppSource(const std::vector<unsigned char>& jpeg) {
    std::string source =
        "// Generated at build time by tools/left_panel; do not edit.\n"
        "#include \"gui/LeftPanelImage.h\"\n\n"
        "const unsigned char LEFT_PANEL_JPEG[] = {";
    char number[8];
    for (size_t i = 0; i < jpeg.size(); i++) {
        if (i % 16 == 0)
            source += "\n   ";
        snprintf(number, sizeof(number), " %u,", jpeg[i]);
        source += number;
    }
    source += "\n};\nconst unsigned LEFT_PANEL_JPEG_SIZE = " + std::to_string(jpeg.size()) + ";\n";
    return source;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "Usage: %s OUT.jpg OUT.cpp\n", argv[0]);
        return 1;
    }
    Canvas canvas;
    PaintSky(canvas);
    PaintSun(canvas);
    PaintRidge(canvas, 330, 55, 0.4, {70, 46, 84}, {176, 104, 96});
    PaintRidge(canvas, 395, 45, 2.1, {40, 28, 58}, {120, 70, 88});
    PaintRidge(canvas, 450, 30, 4.0, {18, 14, 32}, {60, 36, 62});
    PaintLake(canvas);
    PaintText(canvas, "GLOAMREACH", 70, 5, 5, {246, 226, 190});
    PaintText(canvas, "INSTALLER", 124, 2, 4, {214, 190, 220});

    std::vector<unsigned char> jpeg = EncodeJpeg(canvas.Bytes());
    std::string bytes(jpeg.begin(), jpeg.end());
    if (!WriteBytes(argv[1], bytes) || !WriteBytes(argv[2], AsCppSource(jpeg))) {
        fprintf(stderr, "%s: cannot write %s or %s\n", argv[0], argv[1], argv[2]);
        return 1;
    }
    return 0;
}
