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
// the pixels are densest, each the mean of its pixels or, when one colour
// holds half the box's pixels or more, that colour exactly. Writes them to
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

// ---- Sixel ----------------------------------------------------------------------

// Where sixel_encode's bytes go, a piece at a time.
using sixel_writer = void (*)(void* context, const char* data, size_t size);

// Writes `indexes` (width x height palette indexes, rows top to bottom) as a
// 7-bit sixel picture: the introducer (P2 = 1 when there is a `key`, so that
// its pixels stay unpainted), the raster attributes, every colour of
// `palette` but the key (percentages, rounded), then the picture six rows a
// band, each colour of a band with its own sixels, runs of four or more
// written with '!'. Its bytes decode back to exactly the indexed picture.
// False (nothing written) without memory or for an empty picture.
bool sixel_encode(const uint8_t* indexes, int32_t width, int32_t height, const uint8_t* palette,
                  int32_t colors, int32_t key, sixel_writer write, void* context);

// ---- Fitting -------------------------------------------------------------------

// `src` (width x height pixels of `channels` bytes: 1 grey, 3 R,G,B or
// 4 R,G,B,A) reduced to out_w x out_h by an exact area average: every output
// pixel is the mean of the source area it covers, the source pixels at its
// edges weighed by the part of them it covers, nothing dropped. Colours are
// averaged in linear light, weighted by alpha. A new buffer (malloc) of the
// same channels, or null without memory or for an empty or enlarging size.
uint8_t* fit_area(const uint8_t* src, int32_t width, int32_t height, int32_t channels,
                  int32_t out_w, int32_t out_h);
