// Our own pixel work: pure functions over caller-owned buffers that depend on
// nothing else of the program's. They never log; a failure (only ever for
// memory) is told by the return value and the caller says so.
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---- Palettes -----------------------------------------------------------------

// Chooses at most `max_colors` (1 to 256) colours for `count` R,G,B pixels by
// median cut over their exact 8-bit colours: a picture of at most
// `max_colors` colours gets exactly those, any other a box per colour where
// the pixels are densest, each the mean of its pixels. Writes them to
// `palette` (3 bytes each) and returns how many: 0 for no pixels, -1 when
// the memory for the histogram cannot be had.
int32_t median_cut_palette(const uint8_t* rgb, size_t count, int32_t max_colors, uint8_t* palette);

// ---- Resizing -------------------------------------------------------------------

// `src` (width x height pixels of `channels` bytes, 1 to 4) resized to
// out_w x out_h by bilinear interpolation between pixel centres, as browsers
// enlarge pictures; with 4 channels, colours weighted by alpha. A new buffer
// (malloc) or null without memory or for an empty size.
uint8_t* resize_bilinear(const uint8_t* src, int32_t width, int32_t height, int32_t channels,
                         int32_t out_w, int32_t out_h);
