/*
 * Copies a rectangular window out of a frame of `channels` bytes a pixel into a newly allocated
 * buffer: RGB for window_to_rgb, RGBA for pad_window. Both ask window_visible_part how many output
 * columns and rows fit the terminal and copy only those. Pixels with fewer than three channels are
 * spread as grey over all three colour bytes, and extra channels are dropped, except that
 * pad_window keeps a fourth one as alpha.
 */
#include <string.h>

#include "render/render.h"

// The bounds sums are taken in 64 bits, so that, say, left = INT32_MAX with width 1 is refused
// instead of wrapping negative.
uint8_t* window_to_rgb(const term_geometry* geometry, const uint8_t* frame, int32_t frame_width,
                       int32_t frame_height, int32_t channels, int32_t left, int32_t top,
                       int32_t width, int32_t height) {
    // The caller keeps the window inside the picture; refuse anything else
    // rather than read outside the frame.
    if (left < 0 || top < 0 || width < 0 || height < 0 || channels <= 0 ||
        static_cast<int64_t>(left) + width > frame_width ||
        static_cast<int64_t>(top) + height > frame_height) {
        return nullptr;
    }
    uint8_t* out = allocate_frame(width, height, 3);
    if (!out) return nullptr;

    // Only what fits the terminal is copied; the rest of the window stays black.
    int32_t columns = 0, rows = 0;
    window_visible_part(geometry, width, height, &columns, &rows);
    size_t src_stride = static_cast<size_t>(frame_width) * channels;
    size_t dst_stride = static_cast<size_t>(width) * 3;
    for (int32_t i = 0; i < rows; i++) {
        // Example: with frame_width 10, channels 4, left 2 and top 1, window row 0 starts at byte
        // 1*40 + 2*4 = 48 of the frame.
        const uint8_t* src = frame + static_cast<size_t>(top + i) * src_stride +
                             static_cast<size_t>(left) * channels;
        uint8_t* dst = out + static_cast<size_t>(i) * dst_stride;
        if (channels == 3) {
            memcpy(dst, src, static_cast<size_t>(columns) * 3);
        } else if (channels > 3) {
            for (int32_t j = 0; j < columns; j++, src += channels, dst += 3) {
                dst[0] = src[0];
                dst[1] = src[1];
                dst[2] = src[2];
            }
        } else {
            for (int32_t j = 0; j < columns; j++, src += channels, dst += 3) {
                dst[0] = dst[1] = dst[2] = src[0];
            }
        }
    }
    return out;
}

uint8_t* pad_window(const term_geometry* geometry, const uint8_t* frame, int32_t frame_width,
                    int32_t channels, int32_t left, int32_t top, int32_t width, int32_t height,
                    int32_t offset_x, int32_t offset_y) {
    // The window lands at (offset_x, offset_y) in a larger buffer, and the rows and columns before
    // the offset keep the zero fill.
    int32_t out_w = width + offset_x, out_h = height + offset_y;
    uint8_t* out = allocate_frame(out_w, out_h, 4);  // zero: transparent
    if (!out) return nullptr;
    int32_t columns = 0, rows = 0;
    window_visible_part(geometry, out_w, out_h, &columns, &rows);
    size_t src_stride = static_cast<size_t>(frame_width) * channels;
    for (int32_t i = offset_y; i < rows; i++) {
        const uint8_t* src = frame + static_cast<size_t>(top + i - offset_y) * src_stride +
                             static_cast<size_t>(left) * channels;
        uint8_t* dst = out + (static_cast<size_t>(i) * out_w + offset_x) * 4;
        // columns counts from the output's left edge, so offset_x 3 with 10 visible columns copies
        // 7 pixels a row; alpha is opaque unless the frame has exactly four channels.
        for (int32_t j = offset_x; j < columns; j++, src += channels, dst += 4) {
            if (channels >= 3) {
                dst[0] = src[0];
                dst[1] = src[1];
                dst[2] = src[2];
            } else {
                dst[0] = dst[1] = dst[2] = src[0];
            }
            dst[3] = channels == 4 ? src[3] : 255;
        }
    }
    return out;
}
