// Any bytes as a small picture through our own pixel work: the area fit or
// bilinear enlarging, both median cuts, the nearest-colour table (both
// look-ups checked against a search of every entry) and the sixel encoder. The first bytes
// choose the sizes, the channels, the palette's size and the key; the rest
// are the samples, repeated as needed.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <vector>

#include "pixels/pixels.h"

namespace {

void discard(void*, const char*, size_t) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    // Grey, R,G,B or R,G,B,A: what the loaders hold.
    static const int32_t layouts[3] = {1, 3, 4};
    int32_t width = data[0] % 48 + 1, height = data[1] % 48 + 1, channels = layouts[data[2] % 3];
    int32_t out_w = data[3] % 96 + 1, out_h = data[4] % 96 + 1;
    int32_t max_colors = data[5] + 1;
    bool keyed = data[6] & 1;
    const uint8_t* samples = data + 7;
    size_t count = size - 7;
    std::vector<uint8_t> picture(static_cast<size_t>(width) * height * channels);
    for (size_t k = 0; k < picture.size(); k++) picture[k] = samples[k % count];

    // Reduced by the area average, or enlarged, to out_w x out_h.
    bool reduce = out_w <= width && out_h <= height;
    uint8_t* fitted = reduce
                          ? fit_area(picture.data(), width, height, channels, out_w, out_h)
                          : resize_bilinear(picture.data(), width, height, channels, out_w, out_h);
    if (!fitted) abort();
    size_t pixels = static_cast<size_t>(out_w) * out_h;
    std::vector<uint8_t> rgb(pixels * 3);
    for (size_t k = 0; k < pixels; k++) {
        for (int c = 0; c < 3; c++) rgb[k * 3 + c] = fitted[k * channels + (channels >= 3 ? c : 0)];
    }
    free(fitted);

    uint8_t palette[256 * 3];
    for (median_cut_rule rule : {CUT_SORTED, CUT_BY_VALUE}) {
        int32_t colors = median_cut_palette(rgb.data(), pixels, max_colors, palette, rule);
        if (colors < 1 || colors > max_colors) abort();
    }
    int32_t colors = median_cut_palette(rgb.data(), pixels, max_colors, palette, CUT_BY_VALUE);
    nearest_table* table = nearest_make(palette, colors);
    if (!table) abort();
    std::vector<uint8_t> indexes(pixels);
    for (size_t k = 0; k < pixels; k++) {
        const uint8_t* p = &rgb[k * 3];
        int found = nearest_colour(table, p[0], p[1], p[2]);
        int best = 1 << 30;
        for (int32_t e = 0; e < colors; e++) {
            int dr = p[0] - palette[e * 3], dg = p[1] - palette[e * 3 + 1],
                db = p[2] - palette[e * 3 + 2];
            best = std::min(best, dr * dr + dg * dg + db * db);
        }
        const uint8_t* f = &palette[found * 3];
        int dr = p[0] - f[0], dg = p[1] - f[1], db = p[2] - f[2];
        if (found < 0 || found >= colors || dr * dr + dg * dg + db * db != best) abort();
        // Looked up once, through the wider cubes: as near.
        const uint8_t* o = &palette[nearest_once(table, p[0], p[1], p[2]) * 3];
        int or_ = p[0] - o[0], og = p[1] - o[1], ob = p[2] - o[2];
        if (or_ * or_ + og * og + ob * ob != best) abort();
        // Held: an entry within a level in every channel, which the nearest
        // one then is.
        bool held = abs(dr) <= 1 && abs(dg) <= 1 && abs(db) <= 1;
        if (nearest_holds(table, p[0], p[1], p[2]) != held) abort();
        indexes[k] = static_cast<uint8_t>(found);
    }
    nearest_free(table);
    int32_t key = keyed ? indexes[0] : -1;
    if (!sixel_encode(indexes.data(), out_w, out_h, palette, colors, key, discard, nullptr)) {
        abort();
    }
    return 0;
}
