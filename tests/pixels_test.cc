// Our own pixel work on its own: palettes.
#include "pixels/pixels.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "support/sixel_decode.h"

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
    for (median_cut_rule rule : {CUT_SORTED, CUT_BY_VALUE}) {
        uint8_t palette[256 * 3];
        EXPECT_EQ(median_cut_palette(rgb.data(), rgb.size() / 3, 255, palette, rule), 3);
        EXPECT_EQ(colours_of(palette, 3), (std::set<colour>{
                                              {255, 255, 255},
                                              {40,  44,  52 },
                                              {255, 0,   0  }
        }));
        EXPECT_EQ(median_cut_palette(rgb.data(), 0, 255, palette, rule), 0);
    }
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
    for (median_cut_rule rule : {CUT_SORTED, CUT_BY_VALUE}) {
        SCOPED_TRACE(rule);
        uint8_t palette[256 * 3];
        int32_t count = median_cut_palette(rgb.data(), rgb.size() / 3, 255, palette, rule);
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
}

// Our own rendering's palette is refined by k-means: on a photograph-like
// picture (smooth shapes and noise, far more colours than entries) its
// entries sit nearer to the pixels than those of the plain cut (by a twentieth
// at least; the cut alone is within a hundredth of it), a flat colour
// that holds its box is still kept exactly.
TEST(MedianCut, OurPaletteIsRefinedTowardsThePixels) {
    std::vector<uint8_t> rgb;
    uint32_t seed = 9;
    for (int y = 0; y < 128; y++) {
        for (int x = 0; x < 128; x++) {
            seed = seed * 1103515245 + 12345;
            int noise = static_cast<int>(seed >> 27) - 16;
            if (x < 32) {  // a flat band, as a page's background
                rgb.insert(rgb.end(), {250, 248, 240});
                continue;
            }
            rgb.insert(rgb.end(), {static_cast<uint8_t>(std::clamp(x * 2 + noise, 0, 255)),
                                   static_cast<uint8_t>(std::clamp(y * 2 - noise, 0, 255)),
                                   static_cast<uint8_t>(std::clamp((x + y) / 2 + noise, 0, 255))});
        }
    }
    auto error = [&](const uint8_t* palette, int32_t count) {
        double sum = 0;
        for (size_t k = 0; k < rgb.size(); k += 3) {
            int best = 1 << 30;
            for (int32_t e = 0; e < count; e++) {
                int d = 0;
                for (int c = 0; c < 3; c++)
                    d += (rgb[k + c] - palette[e * 3 + c]) * (rgb[k + c] - palette[e * 3 + c]);
                best = std::min(best, d);
            }
            sum += best;
        }
        return sum / (rgb.size() / 3);
    };
    uint8_t plain[256 * 3], ours[256 * 3];
    int32_t plain_count = median_cut_palette(rgb.data(), rgb.size() / 3, 255, plain, CUT_SORTED);
    int32_t our_count = median_cut_palette(rgb.data(), rgb.size() / 3, 255, ours, CUT_BY_VALUE);
    ASSERT_EQ(our_count, 255);
    double plain_error = error(plain, plain_count), our_error = error(ours, our_count);
    EXPECT_LT(our_error, plain_error * 0.95) << plain_error << " " << our_error;
    EXPECT_TRUE(colours_of(ours, our_count).count({250, 248, 240}));
}

// The table's answer is the nearest entry, and of equal ones the first met
// going outward in green from the colour's own, upward first; a colour is
// held when an entry is within a level of it: checked against a search of
// every entry, for palettes of 1 to 256 entries, some with
// repeated entries and many ties (entries on a coarse grid).
TEST(Nearest, FindsTheNearestEntryAndBreaksTiesByGreen) {
    uint32_t seed = 5;
    auto next = [&seed] { return (seed = seed * 1103515245 + 12345) >> 16; };
    for (int32_t colors : {1, 2, 7, 64, 255, 256}) {
        for (int grid : {1, 32}) {
            SCOPED_TRACE(std::to_string(colors) + " entries, grid " + std::to_string(grid));
            std::vector<uint8_t> palette(colors * 3);
            for (auto& v : palette) v = static_cast<uint8_t>(next() % 256 / grid * grid);
            nearest_table* table = nearest_make(palette.data(), colors);
            ASSERT_NE(table, nullptr);
            std::vector<int> by_green(colors);
            for (int k = 0; k < colors; k++) by_green[k] = k;
            std::stable_sort(by_green.begin(), by_green.end(),
                             [&](int a, int b) { return palette[a * 3 + 1] < palette[b * 3 + 1]; });
            for (int n = 0; n < 4000; n++) {
                int r = next() % 256, g = next() % 256, b = next() % 256;
                if (n % 4 == 0) g = palette[(next() % colors) * 3 + 1];  // ties in green too
                // The order of meeting: from the first entry of green g or
                // above, one up, one down.
                int first = 0;
                while (first < colors && palette[by_green[first] * 3 + 1] < g) first++;
                std::vector<int> met;
                for (int up = first, down = first - 1; up < colors || down >= 0; up++, down--) {
                    if (up < colors) met.push_back(by_green[up]);
                    if (down >= 0) met.push_back(by_green[down]);
                }
                int want = -1, want_distance = 1 << 30;
                for (int k : met) {
                    int dr = r - palette[k * 3], dg = g - palette[k * 3 + 1],
                        db = b - palette[k * 3 + 2];
                    int d = dr * dr + dg * dg + db * db;
                    if (d < want_distance) {
                        want_distance = d;
                        want = k;
                    }
                }
                ASSERT_EQ(nearest_colour(table, r, g, b), want) << r << "," << g << "," << b;
                ASSERT_EQ(nearest_colour(table, r, g, b), want);  // remembered
                // Held: an entry within a level in every channel (a third
                // of the colours are taken a level off an entry).
                if (n % 3 == 0) {
                    const uint8_t* e = &palette[(next() % colors) * 3];
                    r = std::clamp(e[0] + static_cast<int>(next() % 3) - 1, 0, 255);
                    g = std::clamp(e[1] + static_cast<int>(next() % 3) - 1, 0, 255);
                    b = std::clamp(e[2] + static_cast<int>(next() % 3) - 1, 0, 255);
                }
                bool held = false;
                for (int k = 0; k < colors; k++) {
                    held = held || (std::abs(r - palette[k * 3]) <= 1 &&
                                    std::abs(g - palette[k * 3 + 1]) <= 1 &&
                                    std::abs(b - palette[k * 3 + 2]) <= 1);
                }
                ASSERT_EQ(nearest_holds(table, r, g, b), held) << r << "," << g << "," << b;
                if (held) {
                    const uint8_t* c = &palette[nearest_colour(table, r, g, b) * 3];
                    ASSERT_LE(
                        std::max({std::abs(r - c[0]), std::abs(g - c[1]), std::abs(b - c[2])}), 1);
                }
            }
            nearest_free(table);
        }
    }
    EXPECT_EQ(nearest_make(nullptr, 0), nullptr);
}

void append(void* out, const char* data, size_t size) {
    static_cast<std::string*>(out)->append(data, size);
}

// Our encoder's bytes decode back to exactly the indexed picture, for every
// band height, narrow and wide pictures, runs and a key that stays unpainted;
// colours side by side (stripes) share one pass over a band, noise needs many.
TEST(SixelEncode, DecodesBackExactly) {
    uint8_t palette[256 * 3];
    for (int k = 0; k < 256 * 3; k++) palette[k] = static_cast<uint8_t>(k * 37 % 256);
    uint32_t seed = 3;
    for (bool stripes : {false, true}) {
        for (int width : {1, 5, 37, 300}) {
            for (int height = 1; height <= 13; height++) {
                for (int key : {-1, 7}) {
                    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + " key " +
                                 std::to_string(key) + (stripes ? " stripes" : " noise"));
                    std::vector<uint8_t> indexes(static_cast<size_t>(width) * height);
                    for (size_t k = 0; k < indexes.size(); k++) {
                        seed = seed * 1103515245 + 12345;
                        // Runs of one colour and stretches of noise, the key
                        // among them; or twelve stripes from left to right.
                        indexes[k] = stripes ? static_cast<uint8_t>(k % width * 12 / width)
                                     : (k / 9) % 3 == 0 ? 2
                                                        : static_cast<uint8_t>((seed >> 16) % 12);
                    }
                    std::string out;
                    ASSERT_TRUE(sixel_encode(indexes.data(), width, height, palette, 12, key,
                                             append, &out));
                    decoded_sixel d;
                    ASSERT_TRUE(decode_sixel(out, &d));
                    ASSERT_EQ(d.width, width);
                    ASSERT_EQ(d.height, height);
                    EXPECT_EQ(out.starts_with("\033P0;1q"), key >= 0);
                    if (stripes) {
                        EXPECT_EQ(out.find('$'), std::string::npos);
                    }
                    for (size_t k = 0; k < indexes.size(); k++) {
                        bool keyed = indexes[k] == key;
                        ASSERT_EQ(d.painted[k] != 0, !keyed) << k;
                        if (keyed) continue;
                        for (int c = 0; c < 3; c++) {
                            int want = palette[indexes[k] * 3 + c];
                            ASSERT_NEAR(d.rgb[k * 3 + c], want, 2) << k;  // percentages
                        }
                    }
                    for (unsigned char c : out) ASSERT_LT(c, 0x80);
                }
            }
        }
    }
}

// The area average: exact fractional weights at the edges, linear light,
// colours weighted by alpha, flat colours unchanged.
TEST(FitArea, AveragesTheAreaInLinearLight) {
    struct fit_case {
        const char* what;
        int width, height, channels, out_w, out_h;
        std::vector<uint8_t> src, want;
    };
    auto repeat = [](std::vector<uint8_t> pixel, int count) {
        std::vector<uint8_t> out;
        for (int k = 0; k < count; k++) out.insert(out.end(), pixel.begin(), pixel.end());
        return out;
    };
    const fit_case cases[] = {
        {"black and white checker", 2, 2,           1, 1, 1, {0, 255, 255, 0},    {188}     },
        {"a third and a half",      3, 1,           1, 2, 1, {0, 255, 0},         {155, 155}},
        {"flat colour",             4, 2,           3, 3, 1, repeat({40, 44, 52}, 8),         repeat({40, 44, 52}, 3)},
        {"transparent pixels give no colour",
         2,                        1,
         4,                                            1,
         1,                                                  {255, 0, 0, 255, 0, 0, 255, 0},
         {255, 0, 0, 128}                                                                                  },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t* out = fit_area(c.src.data(), c.width, c.height, c.channels, c.out_w, c.out_h);
        ASSERT_NE(out, nullptr);
        std::vector<uint8_t> got(out, out + c.want.size());
        free(out);
        for (size_t k = 0; k < got.size(); k++) EXPECT_NEAR(got[k], c.want[k], 1) << k;
    }
    EXPECT_EQ(fit_area(nullptr, 2, 2, 3, 3, 3), nullptr);  // never enlarges
}

// Enlarging mixes the two nearest source pixels by distance (centres on
// centres, the ends held), colours weighted by alpha so that a transparent
// neighbour lends no colour, and keeps a picture at its own size as it is.
TEST(ResizeBilinear, MixesNeighboursByDistanceAndAlpha) {
    struct resize_case {
        const char* what;
        int width, height, channels, out_w, out_h;
        std::vector<uint8_t> src, want;
    };
    const resize_case cases[] = {
        {"grey ramp",             2, 1, 1, 4, 1, {0, 200},                                {0, 50, 150, 200}},
        {"down a column",
         1,                          2,
         3,                                1,
         4,                                      {0, 0, 0, 200, 100, 40},
         {0, 0, 0, 50, 25, 10, 150, 75, 30, 200, 100, 40}                                                  },
        {"transparent neighbour",
         2,                          1,
         4,                                4,
         1,                                      {255, 0, 0, 255, 0, 255, 0, 0},
         {255, 0, 0, 255, 255, 0, 0, 191, 255, 0, 0, 64, 0, 0, 0, 0}                                       },
        {"opaque ramp",
         2,                          1,
         4,                                4,
         1,                                      {0, 0, 0, 255, 200, 100, 40, 255},
         {0, 0, 0, 255, 50, 25, 10, 255, 150, 75, 30, 255, 200, 100, 40, 255}                              },
        {"own size",
         2,                          2,
         3,                                2,
         2,                                      {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}                                                           },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t* out =
            resize_bilinear(c.src.data(), c.width, c.height, c.channels, c.out_w, c.out_h);
        ASSERT_NE(out, nullptr);
        std::vector<uint8_t> got(out, out + c.want.size());
        free(out);
        for (size_t k = 0; k < got.size(); k++) EXPECT_NEAR(got[k], c.want[k], 1) << k;
    }
    EXPECT_EQ(resize_bilinear(nullptr, 0, 2, 3, 3, 3), nullptr);
}

}  // namespace
