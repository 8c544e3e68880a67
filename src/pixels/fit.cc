// The area-average reduction: separable, a row at a time. Each source row is
// reduced across into one row of linear-light sums, which is added, by the
// share of it each covers, into the output rows it falls in; an output row is
// written out (back to sRGB) as soon as its last source row is in.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "pixels/pixels.h"

namespace {

// sRGB to linear light, and back through a table fine enough that every
// 8-bit value comes back to itself.
constexpr int TO_SRGB_STEPS = 16384;

struct light_tables {
    float linear[256];
    uint8_t srgb[TO_SRGB_STEPS + 1];
};

void make_tables(light_tables* t) {
    for (int v = 0; v < 256; v++) {
        double c = v / 255.0;
        t->linear[v] = static_cast<float>(c <= 0.04045 ? c / 12.92 : pow((c + 0.055) / 1.055, 2.4));
    }
    // Each step's sRGB value, rounded: a step comes back as v + 1 from the
    // light where v + 1/2 begins on (256 powers, not one a step).
    auto threshold = [](int v) {
        double c = (v + 0.5) / 255.0;
        return c <= 0.04045 ? c / 12.92 : pow((c + 0.055) / 1.055, 2.4);
    };
    int v = 0;
    double next = threshold(0);
    for (int k = 0; k <= TO_SRGB_STEPS; k++) {
        double l = static_cast<double>(k) / TO_SRGB_STEPS;
        while (v < 255 && l >= next) next = ++v < 255 ? threshold(v) : 2.0;
        t->srgb[k] = static_cast<uint8_t>(v);
    }
}

// `steps` is linear light in steps of the table: linear * TO_SRGB_STEPS.
uint8_t to_srgb(const light_tables* t, float steps) {
    int k = static_cast<int>(steps + 0.5f);
    return t->srgb[k < 0 ? 0 : k > TO_SRGB_STEPS ? TO_SRGB_STEPS : k];
}

// The source span of each output position along one side: from `first` to
// `last`, the first and last pixels weighed by the part covered.
struct span {
    int32_t first, last;
    float first_weight, last_weight;
};

void make_spans(int32_t in, int32_t out, span* spans) {
    double scale = static_cast<double>(in) / out;
    for (int32_t k = 0; k < out; k++) {
        double start = k * scale, end = (k + 1) * scale;
        int32_t first = static_cast<int32_t>(start);
        int32_t last = static_cast<int32_t>(ceil(end)) - 1;
        if (last >= in) last = in - 1;
        spans[k].first = first;
        spans[k].last = last;
        if (first == last) {
            spans[k].first_weight = spans[k].last_weight = static_cast<float>(end - start);
        } else {
            spans[k].first_weight = static_cast<float>(first + 1 - start);
            spans[k].last_weight = static_cast<float>(end - last);
        }
    }
}

// One source row of `CHANNELS` opaque samples reduced across into
// `across`, in linear light: the interior of each span summed plainly, its
// two edge pixels by the part covered.
template <int CHANNELS>
void reduce_across(const light_tables* t, const uint8_t* row, const span* columns, int32_t out_w,
                   float* across) {
    for (int32_t x = 0; x < out_w; x++, across += CHANNELS) {
        const span& s = columns[x];
        const uint8_t* p = row + static_cast<size_t>(s.first) * CHANNELS;
        float sum[CHANNELS];
        for (int c = 0; c < CHANNELS; c++) sum[c] = s.first_weight * t->linear[p[c]];
        if (s.last == s.first) {
            for (int c = 0; c < CHANNELS; c++) across[c] = sum[c];
            continue;
        }
        p += CHANNELS;
        for (int32_t i = s.first + 1; i < s.last; i++, p += CHANNELS) {
            for (int c = 0; c < CHANNELS; c++) sum[c] += t->linear[p[c]];
        }
        for (int c = 0; c < CHANNELS; c++) across[c] = sum[c] + s.last_weight * t->linear[p[c]];
    }
}

// The same for R,G,B,A: colours weighted by alpha, and the alpha summed.
void reduce_across_alpha(const light_tables* t, const uint8_t* row, const span* columns,
                         int32_t out_w, float* across) {
    for (int32_t x = 0; x < out_w; x++, across += 4) {
        const span& s = columns[x];
        float sum[4] = {0, 0, 0, 0};
        for (int32_t i = s.first; i <= s.last; i++) {
            float w = i == s.first ? s.first_weight : i == s.last ? s.last_weight : 1.0f;
            const uint8_t* p = row + static_cast<size_t>(i) * 4;
            float a = w * p[3] * (1.0f / 255);
            for (int c = 0; c < 3; c++) sum[c] += a * t->linear[p[c]];
            sum[3] += a;
        }
        for (int c = 0; c < 4; c++) across[c] = sum[c];
    }
}

}  // namespace

uint8_t* fit_area(const uint8_t* src, int32_t width, int32_t height, int32_t channels,
                  int32_t out_w, int32_t out_h) {
    if (width <= 0 || height <= 0 || out_w <= 0 || out_h <= 0 || out_w > width || out_h > height ||
        channels < 1 || channels > 4 || channels == 2) {
        return nullptr;
    }
    size_t out_row = static_cast<size_t>(out_w) * channels;
    auto* out = static_cast<uint8_t*>(malloc(out_row * out_h));
    auto* tables = static_cast<light_tables*>(malloc(sizeof(light_tables)));
    auto* columns = static_cast<span*>(malloc(sizeof(span) * out_w));
    auto* rows = static_cast<span*>(malloc(sizeof(span) * out_h));
    // One source row reduced across, and the output row being summed; with
    // alpha, colours are summed premultiplied.
    auto* across = static_cast<float*>(malloc(sizeof(float) * out_row));
    auto* sums = static_cast<float*>(calloc(out_row, sizeof(float)));
    if (!out || !tables || !columns || !rows || !across || !sums) {
        free(out);
        out = nullptr;
    }
    if (out) {
        make_tables(tables);
        make_spans(width, out_w, columns);
        make_spans(height, out_h, rows);
        bool alpha = channels == 4;
        int32_t colours = alpha ? 3 : channels;
        float area = static_cast<float>(static_cast<double>(width) / out_w * height / out_h);
        int32_t y_out = 0;
        for (int32_t y = 0; y < height && y_out < out_h; y++) {
            const uint8_t* row = src + static_cast<size_t>(y) * width * channels;
            if (alpha) {
                reduce_across_alpha(tables, row, columns, out_w, across);
            } else if (channels == 3) {
                reduce_across<3>(tables, row, columns, out_w, across);
            } else {
                reduce_across<1>(tables, row, columns, out_w, across);
            }
            // This source row's share in each output row it falls in.
            while (y_out < out_h && rows[y_out].first <= y) {
                const span& s = rows[y_out];
                float w = y == s.first ? s.first_weight : y == s.last ? s.last_weight : 1.0f;
                for (size_t k = 0; k < out_row; k++) sums[k] += w * across[k];
                if (y < s.last) break;
                // The row is whole: back to 8 bits, and the sums start over
                // (the source row may reach into the next output row too).
                uint8_t* dst = out + static_cast<size_t>(y_out) * out_row;
                for (int32_t x = 0; x < out_w; x++) {
                    float* p = sums + static_cast<size_t>(x) * channels;
                    float weight = alpha ? p[3] : area;
                    float scale = weight > 0 ? TO_SRGB_STEPS / weight : 0;
                    for (int32_t c = 0; c < colours; c++) {
                        dst[x * channels + c] = to_srgb(tables, p[c] * scale);
                    }
                    if (alpha) {
                        int a = static_cast<int>(p[3] / area * 255 + 0.5f);
                        dst[x * channels + 3] = static_cast<uint8_t>(a > 255 ? 255 : a);
                    }
                }
                memset(sums, 0, sizeof(float) * out_row);
                y_out++;
            }
        }
    }
    free(tables);
    free(columns);
    free(rows);
    free(across);
    free(sums);
    return out;
}
