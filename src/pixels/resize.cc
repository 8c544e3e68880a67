// Bilinear resizing in 16.16 fixed point: each output pixel's centre mapped
// into the source, the four source pixels around it mixed by distance.
#include <stdlib.h>

#include "pixels/pixels.h"

namespace {

// Where output position `i` of `out` falls among `in` source positions: the
// lower neighbour and the weight of the upper one (0 to 65536).
void source_position(int32_t i, int32_t in, int32_t out, int32_t* lower, int32_t* weight) {
    int64_t at = ((int64_t{2} * i + 1) * in * 65536) / (int64_t{2} * out) - 32768;
    if (at < 0) at = 0;
    int64_t last = int64_t{in - 1} * 65536;
    if (at > last) at = last;
    *lower = static_cast<int32_t>(at >> 16);
    *weight = static_cast<int32_t>(at & 0xFFFF);
}

}  // namespace

uint8_t* resize_bilinear(const uint8_t* src, int32_t width, int32_t height, int32_t channels,
                         int32_t out_w, int32_t out_h) {
    if (width <= 0 || height <= 0 || out_w <= 0 || out_h <= 0 || channels < 1 || channels > 4) {
        return nullptr;
    }
    auto* out =
        static_cast<uint8_t*>(malloc(size_t{static_cast<uint32_t>(out_w)} * out_h * channels));
    auto* columns = static_cast<int32_t*>(malloc(sizeof(int32_t) * 2 * out_w));
    if (!out || !columns) {
        free(out);
        free(columns);
        return nullptr;
    }
    for (int32_t x = 0; x < out_w; x++)
        source_position(x, width, out_w, &columns[2 * x], &columns[2 * x + 1]);
    bool alpha = channels == 4;
    size_t stride = size_t{static_cast<uint32_t>(width)} * channels;
    for (int32_t y = 0; y < out_h; y++) {
        int32_t row = 0, wy = 0;
        source_position(y, height, out_h, &row, &wy);
        const uint8_t* top = src + row * stride;
        const uint8_t* bottom = row + 1 < height ? top + stride : top;
        uint8_t* dst = out + size_t{static_cast<uint32_t>(y)} * out_w * channels;
        for (int32_t x = 0; x < out_w; x++, dst += channels) {
            int32_t column = columns[2 * x], wx = columns[2 * x + 1];
            int32_t next = column + 1 < width ? channels : 0;
            const uint8_t* p[4] = {top + column * channels, top + column * channels + next,
                                   bottom + column * channels, bottom + column * channels + next};
            // Weights of the four in 1/2^16 units, summing to 2^16.
            int64_t w[4] = {int64_t{65536 - wx} * (65536 - wy) >> 16,
                            int64_t{wx} * (65536 - wy) >> 16, int64_t{65536 - wx} * wy >> 16,
                            int64_t{wx} * wy >> 16};
            if (!alpha) {
                for (int32_t c = 0; c < channels; c++) {
                    int64_t sum = 0;
                    for (int k = 0; k < 4; k++) sum += w[k] * p[k][c];
                    dst[c] = static_cast<uint8_t>((sum + 32768) >> 16);
                }
                continue;
            }
            int64_t a = 0, sum[3] = {0, 0, 0};
            for (int k = 0; k < 4; k++) {
                int64_t weighted = w[k] * p[k][3];
                a += weighted;
                for (int c = 0; c < 3; c++) sum[c] += weighted * p[k][c];
            }
            // (sum + a / 2) / a, rounded down, by one reciprocal: a quotient
            // that is not whole lies at least 1 / a (over 2^-24) from the
            // next whole number, far beyond the product's error, and a
            // whole one comes out a hair below itself, which the 2^-30 lifts.
            double reciprocal = a > 0 ? 1.0 / static_cast<double>(a) : 0;
            for (int c = 0; c < 3; c++) {
                dst[c] = static_cast<uint8_t>(static_cast<double>(sum[c] + a / 2) * reciprocal +
                                              0x1p-30);
            }
            dst[3] = static_cast<uint8_t>((a + 32768) >> 16);
        }
    }
    free(columns);
    return out;
}
