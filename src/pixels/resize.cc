// Bilinear resizing, in two passes: each source row a window needs is
// interpolated across once, into a row of the output's width, and each
// output row mixes the two such rows around it. Colours are premultiplied by
// alpha while they are mixed, unless every pixel is opaque.
#include <stdlib.h>

#include <algorithm>
#include <utility>

#include "pixels/pixels.h"

namespace {

// Where output position `i` of `out` falls among `in` source positions: the
// lower neighbour and the weight of the upper one (0 to 1), pixel centres
// mapped onto pixel centres.
void source_position(int32_t i, int32_t in, int32_t out, int32_t* lower, float* weight) {
    int64_t at = ((int64_t{2} * i + 1) * in * 65536) / (int64_t{2} * out) - 32768;
    if (at < 0) at = 0;
    int64_t last = int64_t{in - 1} * 65536;
    if (at > last) at = last;
    *lower = static_cast<int32_t>(at >> 16);
    *weight = static_cast<float>(at & 0xFFFF) / 65536.0f;
}

// Source row `row` interpolated across into `out` (out_w pixels of
// `channels` floats, colours premultiplied when `weighted` by alpha).
void across(const uint8_t* row, int32_t width, int32_t channels, bool weighted,
            const int32_t* lower, const float* weight, int32_t out_w, float* out) {
    for (int32_t x = 0; x < out_w; x++, out += channels) {
        const uint8_t* left = row + size_t{static_cast<uint32_t>(lower[x])} * channels;
        const uint8_t* right = lower[x] + 1 < width ? left + channels : left;
        float w = weight[x];
        if (weighted) {
            float a0 = left[3] * (1 - w), a1 = right[3] * w;
            for (int c = 0; c < 3; c++) out[c] = left[c] * a0 + right[c] * a1;
            out[3] = a0 + a1;
            continue;
        }
        for (int32_t c = 0; c < channels; c++) out[c] = left[c] * (1 - w) + right[c] * w;
    }
}

// A mix of values from 0 to 255 lies between them (within a rounding): it is
// rounded through an int without a comparison on the way, loops of it
// vectorised, and only held below 256.
uint8_t to_byte(float value) {
    return static_cast<uint8_t>(static_cast<int32_t>(std::min(value + 0.5f, 255.0f)));
}

}  // namespace

uint8_t* resize_bilinear(const uint8_t* src, int32_t width, int32_t height, int32_t channels,
                         int32_t out_w, int32_t out_h) {
    if (width <= 0 || height <= 0 || out_w <= 0 || out_h <= 0 || channels < 1 || channels > 4) {
        return nullptr;
    }
    size_t row_floats = size_t{static_cast<uint32_t>(out_w)} * channels;
    auto* out = static_cast<uint8_t*>(malloc(row_floats * static_cast<uint32_t>(out_h)));
    auto* lower = static_cast<int32_t*>(malloc(sizeof(int32_t) * out_w));
    auto* weight = static_cast<float*>(malloc(sizeof(float) * out_w));
    // The two source rows around the output row, interpolated across.
    auto* rows = static_cast<float*>(malloc(sizeof(float) * 2 * row_floats));
    if (!out || !lower || !weight || !rows) {
        free(out);
        free(lower);
        free(weight);
        free(rows);
        return nullptr;
    }
    for (int32_t x = 0; x < out_w; x++) source_position(x, width, out_w, &lower[x], &weight[x]);
    size_t stride = size_t{static_cast<uint32_t>(width)} * channels;
    // An opaque picture's colours are mixed as they are: the same result,
    // in loops the compiler vectorises.
    bool weighted = false;
    if (channels == 4) {
        size_t pixels = stride / 4 * static_cast<uint32_t>(height);
        for (size_t k = 0; k < pixels && !weighted; k++) weighted = src[k * 4 + 3] != 255;
    }
    float* upper_row = rows;
    float* lower_row = rows + row_floats;
    int32_t upper_at = -1, lower_at = -1;  // the source rows they hold
    for (int32_t y = 0; y < out_h; y++) {
        int32_t row = 0;
        float wy = 0;
        source_position(y, height, out_h, &row, &wy);
        int32_t next = row + 1 < height ? row + 1 : row;
        if (upper_at != row) {
            if (lower_at == row) {
                std::swap(upper_row, lower_row);
                std::swap(upper_at, lower_at);
            } else {
                across(src + row * stride, width, channels, weighted, lower, weight, out_w,
                       upper_row);
                upper_at = row;
            }
        }
        if (lower_at != next) {
            across(src + next * stride, width, channels, weighted, lower, weight, out_w, lower_row);
            lower_at = next;
        }
        uint8_t* dst = out + size_t{static_cast<uint32_t>(y)} * row_floats;
        if (!weighted) {
            for (size_t k = 0; k < row_floats; k++) {
                dst[k] = to_byte(upper_row[k] + (lower_row[k] - upper_row[k]) * wy);
            }
            continue;
        }
        for (int32_t x = 0; x < out_w; x++) {
            const float* t = upper_row + x * 4;
            const float* b = lower_row + x * 4;
            float a = t[3] + (b[3] - t[3]) * wy;
            float unmultiply = a > 0 ? 1.0f / a : 0;
            for (int c = 0; c < 3; c++) {
                dst[x * 4 + c] = to_byte((t[c] + (b[c] - t[c]) * wy) * unmultiply);
            }
            dst[x * 4 + 3] = to_byte(a);
        }
    }
    free(lower);
    free(weight);
    free(rows);
    return out;
}
