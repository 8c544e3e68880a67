// Windows as palette indexes: their exact colours when they have few,
// transparent pixels as the key colour, and windows of many colours with
// transparent pixels quantized to 255 colours and the key. The R,G,B path
// (window_to_rgb) stays the one for opaque windows of many colours.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "pixels/pixels.h"
#include "render/render.h"

namespace {

// Colour to palette index, for at most 256 colours: open addressing over
// four times as many places, keyed by R,G,B + 1 (0 marks a free place).
struct colour_table {
    static constexpr uint32_t PLACES = 1024;
    uint32_t keys[PLACES];
    uint8_t values[PLACES];
};

// The index of `rgb` in the palette, added when new: -1 once the palette is
// full (`limit` colours).
int lookup(colour_table* table, indexed_window* out, uint32_t rgb, int32_t limit) {
    uint32_t key = rgb + 1;
    uint32_t place = (rgb * 2654435761u) >> 22;  // the top 10 bits
    for (;; place = (place + 1) & (colour_table::PLACES - 1)) {
        if (table->keys[place] == key) return table->values[place];
        if (table->keys[place] == 0) break;
    }
    if (out->colors >= limit) return -1;
    int index = out->colors++;
    table->keys[place] = key;
    table->values[place] = static_cast<uint8_t>(index);
    out->palette[index * 3] = static_cast<uint8_t>(rgb >> 16);
    out->palette[index * 3 + 1] = static_cast<uint8_t>(rgb >> 8);
    out->palette[index * 3 + 2] = static_cast<uint8_t>(rgb);
    return index;
}

}  // namespace

void window_visible_part(const term_geometry* geometry, int64_t width, int64_t height,
                         int32_t* columns, int32_t* rows) {
    int64_t c = width < geometry->width ? width : geometry->width;
    int64_t r = height < geometry->height ? height : geometry->height;
    *columns = static_cast<int32_t>(c < 0 ? 0 : c);
    *rows = static_cast<int32_t>(r < 0 ? 0 : r);
}

bool window_has_transparency(const term_geometry* geometry, const uint8_t* frame,
                             int32_t frame_width, int32_t channels, int32_t left, int32_t top,
                             int32_t width, int32_t height) {
    if (channels != 4) return false;
    int32_t columns = 0, rows = 0;
    window_visible_part(geometry, width, height, &columns, &rows);
    size_t stride = static_cast<size_t>(frame_width) * 4;
    for (int32_t i = 0; i < rows; i++) {
        const uint8_t* p = frame + static_cast<size_t>(top + i) * stride + left * size_t{4};
        for (int32_t j = 0; j < columns; j++) {
            if (p[j * 4 + 3] < ALPHA_OPAQUE) return true;
        }
    }
    return false;
}

index_result index_window(const term_geometry* geometry, const uint8_t* frame, int32_t frame_width,
                          int32_t channels, int32_t left, int32_t top, int32_t width,
                          int32_t height, bool transparent, indexed_window* out) {
    *out = {};
    out->key = -1;
    // The key takes the last place when there is one.
    int32_t limit = transparent ? SIXEL_PALETTE_COLORS - 1 : SIXEL_PALETTE_COLORS;
    auto* table = static_cast<colour_table*>(calloc_or_log(1, sizeof(colour_table)));
    uint8_t* indexes = allocate_frame(width, height, 1);
    if (!table || !indexes) {
        free(table);
        free(indexes);
        return INDEX_FAILED;
    }
    int32_t columns = 0, rows = 0;
    window_visible_part(geometry, width, height, &columns, &rows);
    int black = -1;
    if (columns < width || rows < height) black = lookup(table, out, 0, limit);
    size_t stride = static_cast<size_t>(frame_width) * channels;
    bool fits = true;
    bool keyed = false;
    uint32_t last_rgb = UINT32_MAX;
    int last_index = -1;
    for (int32_t i = 0; i < height && fits; i++) {
        uint8_t* dst = indexes + static_cast<size_t>(i) * width;
        const uint8_t* p = frame + static_cast<size_t>(top + i) * stride + left * size_t(channels);
        for (int32_t j = 0; j < width; j++, p += channels) {
            if (i >= rows || j >= columns) {
                dst[j] = static_cast<uint8_t>(black);
                continue;
            }
            if (channels == 4 && p[3] < ALPHA_OPAQUE) {
                keyed = true;  // numbered once the colours are known
                continue;
            }
            uint32_t rgb = channels >= 3 ? uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]
                                         : uint32_t{p[0]} * 0x010101u;
            if (rgb != last_rgb) {
                last_index = lookup(table, out, rgb, limit);
                last_rgb = rgb;
            }
            if (last_index < 0) {
                fits = false;
                break;
            }
            dst[j] = static_cast<uint8_t>(last_index);
        }
    }
    if (fits && keyed) {
        // Second pass over the transparent pixels: they take the key.
        out->key = out->colors++;
        for (int32_t i = 0; i < rows; i++) {
            const uint8_t* p = frame + static_cast<size_t>(i + top) * stride + left * size_t{4};
            uint8_t* dst = indexes + static_cast<size_t>(i) * width;
            for (int32_t j = 0; j < columns; j++) {
                if (p[j * 4 + 3] < ALPHA_OPAQUE) dst[j] = static_cast<uint8_t>(out->key);
            }
        }
    }
    free(table);
    if (!fits) {
        free(indexes);
        *out = {};
        out->key = -1;
        return TOO_MANY_COLOURS;
    }
    out->indexes = indexes;
    return INDEXED;
}

namespace {

// The most error a pixel passes on, per channel, when flat areas are kept flat.
constexpr int ERROR_BOUND = 48;

// The most pixels our own rendering chooses a window's colours from.
constexpr size_t PALETTE_SAMPLES = size_t{1} << 17;

}  // namespace

bool quantize_start(const term_geometry* geometry, const uint8_t* frame, int32_t frame_width,
                    int32_t channels, int32_t left, int32_t top, int32_t width, int32_t height,
                    bool flat, int32_t sample_step, int32_t max_colors, indexed_window* out,
                    window_dither* dither) {
    *out = {};
    out->key = -1;
    *dither = {};
    if ((channels != 3 && channels != 4) || width <= 0 || height <= 0) return false;
    int32_t columns = 0, rows = 0;
    window_visible_part(geometry, width, height, &columns, &rows);
    size_t stride = static_cast<size_t>(frame_width) * channels;

    // The opaque pixels, in a row, for the colour choice.
    size_t opaque = 0;
    uint8_t* samples = allocate_frame(columns, rows, 3);
    // Error rows for the diffusion: this row and the next, R,G,B each, with
    // a spare pixel at both ends.
    int32_t* errors =
        static_cast<int32_t*>(calloc_or_log((static_cast<size_t>(columns) + 2) * 6, 4));
    bool ok = samples && errors;
    if (sample_step < 1) sample_step = 1;
    // Our own rendering chooses from at most PALETTE_SAMPLES pixels, spread
    // evenly: the same palette within measuring noise (bench/quality.sh), at
    // a fraction of the histogram's time and memory on a large window.
    while (flat && size_t{1} * (rows / sample_step) * (columns / sample_step) > PALETTE_SAMPLES) {
        sample_step++;
    }
    for (int32_t i = 0; ok && i < rows; i += sample_step) {
        const uint8_t* row =
            frame + static_cast<size_t>(top + i) * stride + left * size_t(channels);
        for (int32_t j = 0; j < columns; j += sample_step) {
            const uint8_t* p = row + static_cast<size_t>(j) * channels;
            if (channels == 4 && p[3] < ALPHA_OPAQUE) continue;
            memcpy(samples + opaque * 3, p, 3);
            opaque++;
        }
    }
    if (ok) {
        // Our own rendering cuts the colours in linear time; the default keeps
        // the cut its recorded pictures were drawn with.
        out->colors =
            median_cut_palette(samples, opaque, std::min(max_colors, SIXEL_PALETTE_COLORS - 1),
                               out->palette, flat ? CUT_BY_VALUE : CUT_SORTED);
        ok = out->colors >= 0;
        if (!ok) log_message(LOG_ERROR, "calloc: %s\n", strerror(ENOMEM));
    }
    free(samples);
    nearest_table* search = nullptr;
    if (ok && out->colors > 0) {
        search = nearest_make(out->palette, out->colors);
        ok = search != nullptr;
        if (!ok) log_message(LOG_ERROR, "calloc: %s\n", strerror(ENOMEM));
    }
    if (!ok) {
        free(errors);
        *out = {};
        out->key = -1;
        return false;
    }
    out->key = out->colors++;
    *dither = {frame + static_cast<size_t>(top) * stride + left * size_t(channels),
               stride,
               channels,
               width,
               columns,
               rows,
               flat,
               search,
               errors,
               0,
               search ? nearest_colour(search, 0, 0, 0) : out->key};
    return true;
}

void quantize_rows(window_dither* dither, const indexed_window* window, uint8_t* indexes,
                   int32_t count) {
    int32_t width = dither->width, columns = dither->columns, channels = dither->channels;
    bool flat = dither->flat;
    nearest_table* search = dither->search;
    const uint8_t* palette = window->palette;
    int32_t key = window->key;
    size_t error_row = (static_cast<size_t>(columns) + 2) * 3;
    for (int32_t n = 0; n < count; n++) {
        int32_t i = dither->row++;
        uint8_t* dst = indexes + static_cast<size_t>(n) * width;
        memset(dst, dither->black, static_cast<size_t>(width));
        if (i >= dither->rows) continue;
        // Floyd and Steinberg's diffusion over the opaque pixels; the error
        // never crosses a transparent one.
        const uint8_t* row = dither->frame + static_cast<size_t>(i) * dither->stride;
        // With `flat`, every other row runs right to left (serpentine), so
        // that the error does not pile up along one side.
        int32_t step = flat && (i & 1) ? -1 : 1;
        // The two error rows take turns: this row's is the one the last row
        // wrote into.
        int32_t* here = dither->errors + (i & 1) * error_row;
        int32_t* next = dither->errors + (~i & 1) * error_row;
        memset(next, 0, error_row * sizeof(int32_t));
        // The last held colour met (none yet: colours take 24 bits) and its
        // entry: a flat area repeats it.
        uint32_t last_held = UINT32_MAX;
        int last_entry = 0;
        for (int32_t m = 0; m < columns; m++) {
            int32_t j = step > 0 ? m : columns - 1 - m;
            const uint8_t* p = row + static_cast<size_t>(j) * channels;
            int32_t* e = here + (j + 1) * 3;
            if (channels == 4 && p[3] < ALPHA_OPAQUE) {
                dst[j] = static_cast<uint8_t>(key);
                continue;
            }
            // With `flat`, a colour the palette holds (within a level) is
            // drawn as it is and passes no error on: flat areas stay flat.
            if (flat) {
                uint32_t colour = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
                if (colour != last_held && nearest_holds(search, p[0], p[1], p[2])) {
                    last_entry = nearest_colour(search, p[0], p[1], p[2]);
                    last_held = colour;
                }
                if (colour == last_held) {
                    dst[j] = static_cast<uint8_t>(last_entry);
                    continue;
                }
            }
            int want[3];
            for (int c = 0; c < 3; c++) {
                // With `flat`, a quarter of the error goes on: enough to
                // break bands, not enough to make noise (measured with
                // bench/quality.sh: +2 dB and higher SSIM on photographs
                // against the whole error), and bounded, so that one stray
                // pixel cannot streak a row.
                int carried = flat ? std::clamp(e[c] / 64, -ERROR_BOUND, ERROR_BOUND) : e[c] / 16;
                want[c] = std::clamp(p[c] + carried, 0, 255);
            }
            int k = nearest_colour(search, want[0], want[1], want[2]);
            dst[j] = static_cast<uint8_t>(k);
            for (int c = 0; c < 3; c++) {
                int error = want[c] - palette[k * 3 + c];
                e[3 * step + c] += error * 7;
                next[(j + 1 - step) * 3 + c] += error * 3;
                next[(j + 1) * 3 + c] += error * 5;
                next[(j + 1 + step) * 3 + c] += error;
            }
        }
    }
}

void quantize_finish(window_dither* dither) {
    nearest_free(dither->search);
    free(dither->errors);
    *dither = {};
}

bool quantize_window(const term_geometry* geometry, const uint8_t* frame, int32_t frame_width,
                     int32_t channels, int32_t left, int32_t top, int32_t width, int32_t height,
                     bool flat, int32_t sample_step, int32_t max_colors, indexed_window* out) {
    uint8_t* indexes = allocate_frame(width, height, 1);
    window_dither dither;
    if (!indexes || !quantize_start(geometry, frame, frame_width, channels, left, top, width,
                                    height, flat, sample_step, max_colors, out, &dither)) {
        free(indexes);
        return false;
    }
    quantize_rows(&dither, out, indexes, height);
    quantize_finish(&dither);
    out->indexes = indexes;
    return true;
}
