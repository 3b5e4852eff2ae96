// The drawing exports on both targets, for a pixel comparison between real
// GDI (win32, under Wine) and libQvxGdi's raster context (linux): the
// graticule, traces over it, and the report page.
//
//   qvx_draw_dump write PREFIX           writes PREFIX-<scene>.ppm
//   qvx_draw_dump compare EXPECTED ACTUAL  0 when every scene agrees enough
//
// Lines, rectangles and region fills follow GDI's pixel rules on both; text
// comes from different font engines, so the report page (mostly frames, some
// text) has a lower bar than the text-free scenes.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "pelorin.h"
#include "quarvex.h"
#include "raster.h"

namespace {

// One picture to draw and judge. The name becomes part of the file name, and the background serves
// both to fill the raster and to tell drawn pixels from empty ones in compare.
struct Scene {
    const char *name;
    int width, height;
    std::uint32_t background;
    double min_agreement;  // share of pixels that must be equal
    void (*draw)(HDC dc);
};

// Used for the graticule and the traces alike, so that the two line up. It belongs to the 520 by
// 420 scenes.
const ScreenFrame kFrame{510, 410, 10, 10, 10, 10};

// Makes a triangle wave between centre - amplitude and centre + amplitude. With 3 cycles,
// amplitude 90 and centre 150, point 100 has phase 600, which folds to 400 and gives 60 + 180 *
// 400 / 500 = 204.
std::vector<std::uint16_t> trace_points(double cycles, double amplitude, double centre, int clip_every)
{
    std::vector<std::uint16_t> p(500);
    for (int i = 0; i < 500; ++i) {
        // Integer arithmetic only: the points must be the same on both targets.
        const int phase = int((i * int(cycles * 1000)) / 500 % 1000);
        // Phase counts thousandths of a cycle; the second half is mirrored so the wave falls back
        // to its start.
        const int tri = phase < 500 ? phase : 1000 - phase;
        int v = int(centre - amplitude) + int(2 * amplitude) * tri / 500;
        // A clip_every of 0 turns this off. With 41, points 0, 82 and so on become 320, while 41,
        // 123 and so on become 270.
        if (clip_every && i % clip_every == 0)
            v = i % (2 * clip_every) ? 270 : 320;  // above the screen, then no data
        // Clamped before the cast, as a negative value would wrap to a large unsigned one.
        p[std::size_t(i)] = std::uint16_t(v < 0 ? 0 : v);
    }
    return p;
}

void draw_grid(HDC dc) { sdMainPanelDrawGrid(dc, &kFrame); }

void draw_traces(HDC dc)
{
    // The graticule comes first because later drawing covers earlier pixels.
    sdMainPanelDrawGrid(dc, &kFrame);
    const auto ch1 = trace_points(3.0, 90, 150, 0);
    const auto ch2 = trace_points(7.0, 60, 90, 41);
    const TraceColor yellow{255, 255, 0}, cyan{0, 255, 255};
    sdDisplayData(dc, &kFrame, 1, ch1.data(), &yellow);
    sdDisplayData(dc, &kFrame, 0, ch2.data(), &cyan);
}

// The page size has to match the report row in kScenes.
void draw_report(HDC dc) { PageGDICalls(dc, 850, 1100); }

// Both write and compare walk this table, so images written before a scene is renamed or added no
// longer satisfy compare.
const Scene kScenes[] = {
    {"grid", 520, 420, 0x000000, 0.99, draw_grid},
    {"traces", 520, 420, 0x000000, 0.99, draw_traces},
    {"report", 850, 1100, 0xFFFFFF, 0.97, draw_report},
};

// ---- images ----------------------------------------------------------------

struct Image {
    int width = 0, height = 0;
    // Three bytes per pixel in red, green, blue order, row by row from the top.
    std::vector<std::uint8_t> rgb;
};

bool write_ppm(const std::string &path, const Image &img)
{
    // Binary mode keeps Windows from expanding a pixel byte of 10 into two bytes.
    std::ofstream f(path, std::ios::binary);
    f << "P6\n" << img.width << ' ' << img.height << "\n255\n";
    f.write(reinterpret_cast<const char *>(img.rgb.data()), std::streamsize(img.rgb.size()));
    return f.good();
}

// Accepts the form write_ppm produces, with no support for header comments. The limit of 10000 per
// side keeps the buffer at 300 million bytes or less, which a 32-bit size still holds.
bool read_ppm(const std::string &path, Image &img)
{
    std::ifstream f(path, std::ios::binary);
    std::string magic;
    int maxval = 0;
    if (!(f >> magic >> img.width >> img.height >> maxval) || magic != "P6" || maxval != 255 || img.width <= 0 ||
        img.height <= 0 || img.width > 10000 || img.height > 10000)
        return false;
    // Skips the single whitespace byte after the header; otherwise every colour byte would be
    // shifted by one.
    f.get();
    img.rgb.resize(std::size_t(img.width) * std::size_t(img.height) * 3);
    f.read(reinterpret_cast<char *>(img.rgb.data()), std::streamsize(img.rgb.size()));
    // False when the file ends before the buffer is full.
    return bool(f);
}

int write(const std::string &prefix)
{
    for (const Scene &s : kScenes) {
        auto raster = qvx::test::make_raster(s.width, s.height, s.background);
        if (!raster) {
            std::cerr << "cannot make a " << s.width << "x" << s.height << " raster\n";
            return 2;
        }
        s.draw(raster->dc());
        Image img{s.width, s.height, {}};
        img.rgb.reserve(std::size_t(s.width) * std::size_t(s.height) * 3);
        for (int y = 0; y < s.height; ++y)
            for (int x = 0; x < s.width; ++x) {
                // Pixels come as 0xRRGGBB, so 0xFFFF00 is written as 255, 255, 0.
                const std::uint32_t p = raster->pixel(x, y);
                img.rgb.push_back(std::uint8_t(p >> 16));
                img.rgb.push_back(std::uint8_t(p >> 8));
                img.rgb.push_back(std::uint8_t(p));
            }
        if (!write_ppm(prefix + "-" + s.name + ".ppm", img))
            return 2;
    }
    return 0;
}

// Returns 0 when the scenes agree, 1 when at least one does not, and 2 as soon as an image cannot
// be read. A failed scene does not stop the loop, so one run reports them all.
int compare(const std::string &expected, const std::string &actual)
{
    int failures = 0;
    for (const Scene &s : kScenes) {
        Image a, b;
        if (!read_ppm(expected + "-" + s.name + ".ppm", a) || !read_ppm(actual + "-" + s.name + ".ppm", b)) {
            std::cerr << s.name << ": cannot read both images\n";
            return 2;
        }
        if (a.width != b.width || a.height != b.height) {
            std::cerr << s.name << ": sizes differ\n";
            ++failures;
            continue;
        }
        const std::size_t pixels = std::size_t(a.width) * std::size_t(a.height);
        std::size_t equal = 0, drawn = 0, drawn_equal = 0;
        const std::uint8_t bg[3] = {std::uint8_t(s.background >> 16), std::uint8_t(s.background >> 8),
                                    std::uint8_t(s.background)};
        for (std::size_t i = 0; i < pixels; ++i) {
            const std::uint8_t *p = &a.rgb[3 * i], *q = &b.rgb[3 * i];
            const bool same = std::memcmp(p, q, 3) == 0;
            equal += same;
            // Either image may make a pixel count as drawn, so a line missing from one of them
            // shows up in the drawn figures.
            if (std::memcmp(p, bg, 3) != 0 || std::memcmp(q, bg, 3) != 0) {
                ++drawn;
                drawn_equal += same;
            }
        }
        // The divisor cannot be 0, because read_ppm rejects empty sizes.
        const double agreement = double(equal) / double(pixels);
        std::printf("%s: %.4f of %zu pixels agree (%zu of %zu drawn pixels)\n", s.name, agreement, pixels, drawn_equal,
                    drawn);
        // Two blank images agree completely, hence the separate test for nothing drawn. At 0.99, a
        // 520 by 420 scene of 218400 pixels may differ in about 2184.
        if (drawn == 0 || agreement < s.min_agreement) {
            std::printf("%s: below the required %.2f (or nothing drawn)\n", s.name, s.min_agreement);
            ++failures;
        }
    }
    return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv)
{
    // argc counts the program name, so write takes one argument of its own and compare two.
    // Anything else prints the usage and exits with 2, the same code as an unreadable image.
    if (argc == 3 && std::strcmp(argv[1], "write") == 0)
        return write(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "compare") == 0)
        return compare(argv[2], argv[3]);
    std::cerr << "usage: qvx_draw_dump write PREFIX | compare EXPECTED ACTUAL\n";
    return 2;
}
