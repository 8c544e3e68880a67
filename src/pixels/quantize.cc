// Median cut over a histogram of exact colours: every distinct colour once
// with the number of its pixels, cut along the longest side of the box that
// covers most pixels over the widest range, at the pixel-weighted median.
// Each box gives its mean, or its one colour that holds most of it; the
// linear cut's means are then refined by k-means.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "pixels/pixels.h"

namespace {

// The refinement of the linear cut's palette: passes of k-means over at most
// this many of the distinct colours, spread evenly (measured with
// bench/quality.sh: +0.3 to +0.6 dB on photographs for two passes, almost
// all of it kept by the spread).
constexpr int KMEANS_PASSES = 2;
constexpr int64_t KMEANS_COLOURS = 16384;

struct colour_count {
    uint8_t rgb[3];
    uint32_t pixels;
};

struct colour_box {
    uint32_t begin, end;  // its colours in the histogram
    uint64_t pixels;
    int axis;   // the longest side
    int range;  // its length
};

// Measures a box's pixels and its longest side.
void measure(const colour_count* colours, colour_box* box) {
    uint8_t low[3] = {255, 255, 255}, high[3] = {0, 0, 0};
    box->pixels = 0;
    for (uint32_t k = box->begin; k < box->end; k++) {
        box->pixels += colours[k].pixels;
        for (int c = 0; c < 3; c++) {
            low[c] = std::min(low[c], colours[k].rgb[c]);
            high[c] = std::max(high[c], colours[k].rgb[c]);
        }
    }
    box->axis = 0;
    for (int c = 1; c < 3; c++) {
        if (high[c] - low[c] > high[box->axis] - low[box->axis]) box->axis = c;
    }
    box->range = high[box->axis] - low[box->axis];
}

// The distinct colours of the pixels and their counts, in `*out` (malloc'd);
// -1 without memory. One open-addressed table of colour and count together,
// so that a pixel costs one look-up, and none when it repeats the one before.
int64_t histogram(const uint8_t* rgb, size_t count, colour_count** out) {
    size_t places = 1024;
    while (places < count * 2) places *= 2;
    // A place: the colour + 1 in the high half, its pixels in the low; 0 is free.
    auto* table = static_cast<uint64_t*>(calloc(places, sizeof(uint64_t)));
    colour_count* colours = nullptr;
    int64_t distinct = 0;
    if (table) {
        int shift = __builtin_clzll(places) + 1;
        uint32_t last_key = 0;
        size_t last_place = 0;
        for (size_t k = 0; k < count; k++) {
            const uint8_t* p = rgb + k * 3;
            uint32_t key = (uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]) + 1;
            if (key != last_key) {
                size_t place = (uint64_t{key} * 0x9E3779B97F4A7C15ull) >> shift;
                while (table[place] != 0 && table[place] >> 32 != key) {
                    place = (place + 1) & (places - 1);
                }
                if (table[place] == 0) {
                    distinct++;
                    table[place] = uint64_t{key} << 32;
                }
                last_key = key;
                last_place = place;
            }
            table[last_place]++;
        }
        colours = static_cast<colour_count*>(malloc(sizeof(colour_count) * (distinct + 1)));
    }
    if (colours) {
        int64_t at = 0;
        for (size_t place = 0; place < places; place++) {
            if (table[place] == 0) continue;
            uint32_t value = static_cast<uint32_t>(table[place] >> 32) - 1;
            colours[at++] = {
                {static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
                 static_cast<uint8_t>(value)},
                static_cast<uint32_t>(table[place])
            };
        }
    }
    free(table);
    *out = colours;
    return colours ? distinct : -1;
}

// The same by sorting: the pixels' colours are sorted a channel at a time
// (blue, green, red: counting sorts, each a pass over them in order, where a
// table of every colour is touched at random) and every run of one colour
// counted. The colours come out in R,G,B order.
int64_t histogram_by_sorting(const uint8_t* rgb, size_t count, colour_count** out) {
    *out = nullptr;
    if (count == 0) return 0;
    auto* keys = static_cast<uint32_t*>(malloc(sizeof(uint32_t) * count));
    auto* sorted = static_cast<uint32_t*>(malloc(sizeof(uint32_t) * count));
    colour_count* colours = nullptr;
    int64_t distinct = 0;
    if (keys && sorted) {
        size_t at[3][256] = {};
        for (size_t k = 0; k < count; k++) {
            const uint8_t* p = rgb + k * 3;
            keys[k] = uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
            at[0][p[2]]++;
            at[1][p[1]]++;
            at[2][p[0]]++;
        }
        for (int pass = 0; pass < 3; pass++) {
            // A channel of one value throughout leaves the order as it is.
            size_t* place = at[pass];
            if (place[(keys[0] >> (8 * pass)) & 0xff] == count) continue;
            size_t total = 0;
            for (int v = 0; v < 256; v++) {
                size_t here = place[v];
                place[v] = total;
                total += here;
            }
            for (size_t k = 0; k < count; k++) {
                sorted[place[(keys[k] >> (8 * pass)) & 0xff]++] = keys[k];
            }
            std::swap(keys, sorted);
        }
        for (size_t k = 0; k < count; k++) distinct += k == 0 || keys[k] != keys[k - 1];
        colours = static_cast<colour_count*>(malloc(sizeof(colour_count) * (distinct + 1)));
    }
    if (colours) {
        int64_t n = -1;
        for (size_t k = 0; k < count; k++) {
            if (k == 0 || keys[k] != keys[k - 1]) {
                colours[++n] = {
                    {static_cast<uint8_t>(keys[k] >> 16), static_cast<uint8_t>(keys[k] >> 8),
                     static_cast<uint8_t>(keys[k])},
                    0
                };
            }
            colours[n].pixels++;
        }
    }
    free(keys);
    free(sorted);
    *out = colours;
    return colours ? distinct : -1;
}

// Sorts the box's colours along its longest side and cuts after the colour
// where half its pixels are reached, leaving a colour on each side (colours
// of one value may fall on both sides).
uint32_t cut_sorted(colour_count* colours, const colour_box& box) {
    int axis = box.axis;
    std::sort(
        colours + box.begin, colours + box.end,
        [axis](const colour_count& a, const colour_count& b) { return a.rgb[axis] < b.rgb[axis]; });
    uint64_t half = box.pixels / 2, seen = 0;
    uint32_t cut = box.begin + 1;
    for (uint32_t k = box.begin; k + 1 < box.end; k++) {
        seen += colours[k].pixels;
        cut = k + 1;
        if (seen >= half) break;
    }
    return cut;
}

// Cuts `box` after the value of its longest side where half its pixels are
// reached, below its highest value so that both sides keep a colour: colours
// of one value stay on one side. The upper side goes to `upper`. The colours
// are moved through `scratch` (room for the box) without a branch on their
// side, which no processor could foretell, and each side is then measured.
void cut_by_value(colour_count* colours, colour_count* scratch, colour_box* box,
                  colour_box* upper) {
    int axis = box->axis;
    uint64_t at_value[256] = {};
    uint32_t colours_at[256] = {};
    int highest = 0;
    for (uint32_t k = box->begin; k < box->end; k++) {
        at_value[colours[k].rgb[axis]] += colours[k].pixels;
        colours_at[colours[k].rgb[axis]]++;
        highest = std::max(highest, int{colours[k].rgb[axis]});
    }
    uint64_t half = box->pixels / 2, seen = 0;
    int last = 0;
    uint32_t below_count = 0;
    for (int v = 0; v < highest; v++) {
        if (at_value[v] == 0) continue;
        last = v;
        seen += at_value[v];
        below_count += colours_at[v];
        if (seen >= half) break;
    }
    // [begin, begin + below_count) below the cut, the rest above it.
    uint32_t count = box->end - box->begin;
    uint32_t low = 0, high = below_count;
    for (uint32_t k = 0; k < count; k++) {
        const colour_count& colour = colours[box->begin + k];
        bool above = colour.rgb[axis] > last;
        scratch[above ? high : low] = colour;
        high += above;
        low += !above;
    }
    memcpy(colours + box->begin, scratch, sizeof(colour_count) * count);
    *upper = {box->begin + below_count, box->end, 0, 0, 0};
    box->end = box->begin + below_count;
    measure(colours, box);
    measure(colours, upper);
}

}  // namespace

int32_t median_cut_palette(const uint8_t* rgb, size_t count, int32_t max_colors, uint8_t* palette,
                           median_cut_rule rule) {
    if (count == 0 || max_colors < 1) return 0;
    if (max_colors > 256) max_colors = 256;
    colour_count* colours = nullptr;
    int64_t distinct = rule == CUT_BY_VALUE ? histogram_by_sorting(rgb, count, &colours)
                                            : histogram(rgb, count, &colours);
    if (distinct < 0) return -1;
    // Where the linear cut moves a box's colours.
    colour_count* scratch = nullptr;
    if (rule == CUT_BY_VALUE) {
        scratch = static_cast<colour_count*>(malloc(sizeof(colour_count) * (distinct + 1)));
        if (!scratch) {
            free(colours);
            return -1;
        }
    }

    colour_box boxes[256];
    int32_t used = 1;
    boxes[0] = {0, static_cast<uint32_t>(distinct), 0, 0, 0};
    measure(colours, &boxes[0]);
    while (used < max_colors) {
        // The box with the most pixels over the widest range, of two colours at least.
        int32_t pick = -1;
        uint64_t best = 0;
        for (int32_t b = 0; b < used; b++) {
            uint64_t score = boxes[b].pixels * static_cast<uint64_t>(boxes[b].range);
            if (boxes[b].end - boxes[b].begin > 1 && score >= best && boxes[b].range > 0) {
                best = score;
                pick = b;
            }
        }
        if (pick < 0) break;
        colour_box* box = &boxes[pick];
        if (rule == CUT_BY_VALUE) {
            cut_by_value(colours, scratch, box, &boxes[used]);
        } else {
            uint32_t cut = cut_sorted(colours, *box);
            boxes[used] = {cut, box->end, 0, 0, 0};
            box->end = cut;
            measure(colours, box);
            measure(colours, &boxes[used]);
        }
        used++;
    }
    bool exact[256] = {};  // entries kept as one colour of the picture
    for (int32_t b = 0; b < used; b++) {
        uint64_t sum[3] = {0, 0, 0};
        uint32_t most = boxes[b].begin;
        for (uint32_t k = boxes[b].begin; k < boxes[b].end; k++) {
            for (int c = 0; c < 3; c++) sum[c] += uint64_t{colours[k].rgb[c]} * colours[k].pixels;
            if (colours[k].pixels > colours[most].pixels) most = k;
        }
        // A colour that holds half its box's pixels or more (a flat area: a
        // page's white, an editor's background) is kept exactly, not mixed
        // into the mean of the colours around it.
        if (uint64_t{colours[most].pixels} * 2 >= boxes[b].pixels) {
            memcpy(palette + b * 3, colours[most].rgb, 3);
            exact[b] = true;
            continue;
        }
        for (int c = 0; c < 3; c++) {
            palette[b * 3 + c] =
                static_cast<uint8_t>((sum[c] + boxes[b].pixels / 2) / boxes[b].pixels);
        }
    }
    // The linear cut's palette is refined by a few passes of k-means: each
    // entry moves to the mean of the colours nearest to it (weighed by their
    // pixels), save the exact ones. A picture of few colours already has
    // each exactly.
    if (rule == CUT_BY_VALUE && distinct > used) {
        for (int pass = 0; pass < KMEANS_PASSES; pass++) {
            nearest_table* table = nearest_make(palette, used);
            if (!table) break;
            uint64_t sums[256][3] = {}, weights[256] = {};
            for (int64_t k = 0; k < distinct; k += distinct / KMEANS_COLOURS + 1) {
                const colour_count& colour = colours[k];
                int e = nearest_once(table, colour.rgb[0], colour.rgb[1], colour.rgb[2]);
                for (int c = 0; c < 3; c++) sums[e][c] += uint64_t{colour.rgb[c]} * colour.pixels;
                weights[e] += colour.pixels;
            }
            nearest_free(table);
            for (int32_t e = 0; e < used; e++) {
                if (exact[e] || weights[e] == 0) continue;
                for (int c = 0; c < 3; c++) {
                    palette[e * 3 + c] =
                        static_cast<uint8_t>((sums[e][c] + weights[e] / 2) / weights[e]);
                }
            }
        }
    }
    free(scratch);
    free(colours);
    return used;
}
