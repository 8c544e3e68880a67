// Our own pixel work on its own: palettes.
#include "pixels/pixels.h"

#include <gtest/gtest.h>

#include <set>
#include <tuple>
#include <vector>

namespace {

using colour = std::tuple<int, int, int>;

std::set<colour> colours_of(const uint8_t* palette, int32_t count) {
    std::set<colour> out;
    for (int32_t k = 0; k < count; k++) {
        out.insert({palette[k * 3], palette[k * 3 + 1], palette[k * 3 + 2]});
    }
    return out;
}

TEST(MedianCut, FewColoursComeBackExactly) {
    // White and a dark editor background in many pixels, one red pixel.
    std::vector<uint8_t> rgb;
    for (int k = 0; k < 500; k++) rgb.insert(rgb.end(), {255, 255, 255, 40, 44, 52});
    rgb.insert(rgb.end(), {255, 0, 0});
    uint8_t palette[256 * 3];
    EXPECT_EQ(median_cut_palette(rgb.data(), rgb.size() / 3, 255, palette), 3);
    EXPECT_EQ(colours_of(palette, 3), (std::set<colour>{
                                          {255, 255, 255},
                                          {40,  44,  52 },
                                          {255, 0,   0  }
    }));
    EXPECT_EQ(median_cut_palette(rgb.data(), 0, 255, palette), 0);
}

TEST(MedianCut, ManyColoursFillThePaletteAndStayNear) {
    // 4096 colours over the whole cube: 255 boxes, each colour within a
    // box's half-width of its entry.
    std::vector<uint8_t> rgb;
    for (int r = 0; r < 16; r++) {
        for (int g = 0; g < 16; g++) {
            for (int b = 0; b < 16; b++) {
                rgb.insert(rgb.end(), {static_cast<uint8_t>(r * 17), static_cast<uint8_t>(g * 17),
                                       static_cast<uint8_t>(b * 17)});
            }
        }
    }
    uint8_t palette[256 * 3];
    int32_t count = median_cut_palette(rgb.data(), rgb.size() / 3, 255, palette);
    ASSERT_EQ(count, 255);
    int worst = 0;
    for (size_t k = 0; k < rgb.size(); k += 3) {
        int best = 1 << 30;
        for (int32_t e = 0; e < count; e++) {
            int d = 0;
            for (int c = 0; c < 3; c++) {
                int diff = rgb[k + c] - palette[e * 3 + c];
                d = std::max(d, diff < 0 ? -diff : diff);
            }
            best = std::min(best, d);
        }
        worst = std::max(worst, best);
    }
    EXPECT_LE(worst, 34);  // boxes of at most three steps of 17 a side
}

}  // namespace
