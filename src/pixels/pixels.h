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
enum median_cut_rule {
    CUT_SORTED,    // colours sorted along the side, cut between two colours
    CUT_BY_VALUE,  // cut between two values of the side: linear time, ties together,
                   // and the entries that are means refined by two passes of k-means
};
int32_t median_cut_palette(const uint8_t* rgb, size_t count, int32_t max_colors, uint8_t* palette,
                           median_cut_rule rule);

// ---- Nearest colours -----------------------------------------------------------

constexpr int NEAREST_MAX_COLORS = 256;
constexpr int NEAREST_CELL_SHIFT = 3;  // cubes of 8 levels a side
constexpr int NEAREST_CELL_BITS = 8 - NEAREST_CELL_SHIFT;
constexpr int NEAREST_CELLS = 1 << (3 * NEAREST_CELL_BITS);
constexpr int NEAREST_MIDDLE_SHIFT = 4;  // middle cubes of 2x2x2 cubes
constexpr int NEAREST_MIDDLES = 1 << (3 * (8 - NEAREST_MIDDLE_SHIFT));
constexpr int NEAREST_BLOCK_SHIFT = 5;  // and blocks of 2x2x2 middle cubes
constexpr int NEAREST_BLOCKS = 1 << (3 * (8 - NEAREST_BLOCK_SHIFT));
constexpr int NEAREST_MEMO_BITS = 15;

// A list of palette entries in nearest_table's pool.
struct nearest_list {
    int32_t start;
    int32_t count;  // 0 until listed (a list holds an entry at least)
};

// What finds the nearest entry of a palette to any colour: the entries that
// can be nearest in each cube of colour space (listed on the cube's first
// look-up, from those of the cube around it) and the answers for exact
// colours seen lately.
struct nearest_table {
    const uint8_t* palette;  // the caller's, `colors` R,G,B entries
    int32_t colors;
    nearest_list cells[NEAREST_CELLS];
    nearest_list middles[NEAREST_MIDDLES];
    nearest_list blocks[NEAREST_BLOCKS];
    uint8_t* candidates;  // the lists, one after another
    int32_t* nears;       // and each candidate's squared distance to its list's cube
    int32_t used, room;
    // For ties: each entry's place among the entries ordered by green, and
    // for each green the place of the first entry not below it.
    int16_t place_by_green[NEAREST_MAX_COLORS];
    int16_t first_at_green[256];
    uint32_t memo_keys[1 << NEAREST_MEMO_BITS];  // R,G,B + 1; 0 marks a free place
    uint8_t memo_values[1 << NEAREST_MEMO_BITS];
    // A bit per R,G,B colour, set within a level of an entry in every
    // channel; made on the first nearest_holds.
    uint8_t* held;
};

// A table over `palette` (1 to 256 entries, which must outlive it), or null
// without memory or for a size out of range. nearest_free frees it.
nearest_table* nearest_make(const uint8_t* palette, int32_t colors);
void nearest_free(nearest_table* table);

// The entry nearest to r,g,b (0 to 255 each) by squared distance. Of equal
// ones, the first met going outward in green from g, from the first entry
// whose green is not below g, one step up then one down. Answers already
// remembered come from here; others from nearest_search.
int nearest_search(nearest_table* table, int r, int g, int b);
// The same for colours looked up once each, spread over colour space (as
// k-means does): nothing remembered, and the lists of cubes twice as wide,
// eight times fewer to make.
int nearest_once(nearest_table* table, int r, int g, int b);
inline int nearest_colour(nearest_table* table, int r, int g, int b) {
    uint32_t rgb = static_cast<uint32_t>(r << 16 | g << 8 | b);
    uint32_t place = (rgb * 2654435761u) >> (32 - NEAREST_MEMO_BITS);
    if (table->memo_keys[place] == rgb + 1) return table->memo_values[place];
    return nearest_search(table, r, g, b);
}

// Whether an entry lies within a level of r,g,b in every channel (then
// nearest_colour answers one that does). False also without the memory
// for the table of such colours, which nearest_make_held makes.
bool nearest_make_held(nearest_table* table);
// A colour's bit in that table: the bits of each cube 8 levels a side lie
// together, in one cache line, so that the colours of a picture, which
// gather near the entries, touch a small part of its 2 MiB.
inline uint32_t nearest_held_bit(int r, int g, int b) {
    uint32_t cube = static_cast<uint32_t>((r >> 3) << 10 | (g >> 3) << 5 | (b >> 3));
    return cube << 9 | static_cast<uint32_t>((r & 7) << 6 | (g & 7) << 3 | (b & 7));
}
inline bool nearest_holds(nearest_table* table, int r, int g, int b) {
    if (!table->held && !nearest_make_held(table)) return false;
    uint32_t bit = nearest_held_bit(r, g, b);
    return table->held[bit >> 3] >> (bit & 7) & 1;
}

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
// band, each colour of a band with its own sixels over its own span (colours
// side by side in one pass, a return to the left edge only where spans
// overlap), runs of four or more written with '!'. Its bytes decode back to
// exactly the indexed picture. False (nothing written) without memory or for
// an empty picture.
bool sixel_encode(const uint8_t* indexes, int32_t width, int32_t height, const uint8_t* palette,
                  int32_t colors, int32_t key, sixel_writer write, void* context);

// The same a band at a time, so that the bands can be made as they go out:
// sixel_begin writes the introducer, attributes and colours (null, nothing
// written, without memory or for an empty picture), each sixel_band the next
// band (six rows of `width` indexes, fewer for the last), and sixel_end the
// terminator; it frees the encoder.
struct out_buffer;
struct sixel_encoder {
    int32_t width, height, key;
    int32_t top;  // the first row of the next band
    out_buffer* out;
    uint8_t* bits;  // each colour's sixel bits over the band's columns
};
sixel_encoder* sixel_begin(int32_t width, int32_t height, const uint8_t* palette, int32_t colors,
                           int32_t key, sixel_writer write, void* context);
void sixel_band(sixel_encoder* encoder, const uint8_t* band);
void sixel_end(sixel_encoder* encoder);

// ---- Fitting -------------------------------------------------------------------

// `src` (width x height pixels of `channels` bytes: 1 grey, 3 R,G,B or
// 4 R,G,B,A) reduced to out_w x out_h by an exact area average: every output
// pixel is the mean of the source area it covers, the source pixels at its
// edges weighed by the part of them it covers, nothing dropped. Colours are
// averaged in linear light, weighted by alpha. A new buffer (malloc) of the
// same channels, or null without memory or for an empty or enlarging size.
uint8_t* fit_area(const uint8_t* src, int32_t width, int32_t height, int32_t channels,
                  int32_t out_w, int32_t out_h);
