#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>

#include "pixels/pixels.h"
#include "render/render.h"

namespace {

// Windows of at most this many colours, or whose exact stream is at most this
// long, keep their colours exactly without a look at the cost of choosing
// them anew: their bytes hardly count. So do an animation's frames, which
// must keep up with its delays.
constexpr int32_t FEW_COLOURS = 64;
constexpr size_t EXACT_BYTES_KEPT = size_t{64} << 10;

// A sixel_writer that appends to a std::string.
void append_bytes(void* out, const char* data, size_t size) {
    static_cast<std::string*>(out)->append(data, size);
}

// A buffer from the C allocators, freed when its owner goes.
struct free_deleter {
    void operator()(void* block) const {
        free(block);
    }
};
using owned_bytes = std::unique_ptr<uint8_t, free_deleter>;

// The numbers of a load or draw line, fields 1 to 9.
struct draw_request {
    int32_t slot, x, y, w, h, sx, sy, sw, sh;
    bool here;  // at the terminal's cursor, for the viewer: no cursor move
};

// How the current frame is fitted to a draw's box.
enum fit_kind { FIT_NONE, FIT_REDUCE, FIT_ENLARGE };

// True when the slot holds a picture afterwards. A failed load empties the
// slot, even one without a picture: a failed earlier load may have left a
// size or channel count there that must not describe the next one.
bool load_into_slot(draw_cache* cache, image* slot, int index, const char* path, bool lazy) {
    if (!load_picture(cache, slot, path, lazy)) return false;
    if (!image_has_picture(slot)) {
        log_message(LOG_ERROR, "specify unloaded image? img[%d] is NULL\n", index);
        return false;
    }
    return true;
}

// The window of the fitted picture that a draw shows and where it goes,
// clamped to the picture and to the terminal, in 64 bits so no sum can wrap.
struct window {
    int64_t left, top, width, height;  // of the fitted picture
    int64_t x, y;                      // where its top left corner goes
};

window clamp_window(const draw_request& r, int32_t fitted_w, int32_t fitted_h,
                    const term_geometry& term) {
    window win = {r.sx, r.sy, r.sw != 0 ? r.sw : r.w, r.sh != 0 ? r.sh : r.h, r.x, r.y};
    // A window that begins left of or above the picture keeps the host's
    // geometry: the picture's first column lands at x - sx, its first row at
    // y - sy, and the part of the window outside the picture shows nothing.
    if (win.left < 0) {
        win.width += win.left;
        win.x -= win.left;
        win.left = 0;
    }
    if (win.top < 0) {
        win.height += win.top;
        win.y -= win.top;
        win.top = 0;
    }
    if (win.left + win.width > fitted_w) win.width = fitted_w - win.left;
    // A picture that the host has scrolled partly above or left of the
    // screen loses the part outside it; the rest stays where it would be.
    if (win.x < 0) {
        win.left -= win.x;
        win.width += win.x;
        win.x = 0;
    }
    if (win.y < 0) {
        win.top -= win.y;
        win.height += win.y;
        win.y = 0;
    }
    if (win.top + win.height > fitted_h) win.height = fitted_h - win.top;
    if (win.x + win.width > term.width) win.width = term.width - win.x;
    if (win.y + win.height > term.height) win.height = term.height - win.y;
    return win;
}

void move_cursor(term_geometry* geometry, int32_t x, int32_t y) {
    // A position left of or above the screen goes to its first cell: a
    // negative number would make the sequence invalid and the picture would
    // land wherever the cursor happened to be.
    int32_t row = y / geometry->cell_height + 1;
    int32_t column = x / geometry->cell_width + 1;
    char sequence[CURSOR_BUFFER_SIZE];
    int length =
        snprintf(sequence, sizeof sequence, "\033[%d;%dH", (row < 1 ? 1 : row) + geometry->pane_top,
                 (column < 1 ? 1 : column) + geometry->pane_left);
    terminal_write(geometry, sequence, static_cast<size_t>(length));
}

// Sixel cannot unpaint: a transparent pixel leaves whatever the terminal
// shows there, so an animation drawn in place would keep every earlier
// frame's pixels where this one is transparent. The cells under a
// transparent frame's window are erased first: xterm and mlterm take the
// graphics of erased cells away. The erase uses the default attributes,
// inside a save and restore of the cursor and the host's attributes: what
// `line` writes for each of `lines` rows (at most 64 bytes), in pieces.
template <typename Line>
void erase_rows(term_geometry* geometry, int32_t lines, Line line) {
    char buffer[4096];
    int length = snprintf(buffer, sizeof buffer, "\0337\033[0m");
    for (int32_t k = 0; k < lines; k++) {
        if (length > static_cast<int>(sizeof buffer) - 64) {
            terminal_write(geometry, buffer, static_cast<size_t>(length));
            length = 0;
        }
        length += line(k, buffer + length, sizeof buffer - length);
    }
    length += snprintf(buffer + length, sizeof buffer - length, "\0338");
    terminal_write(geometry, buffer, static_cast<size_t>(length));
}

// Erases the cells under a window of columns x rows pixels at x, y.
void erase_cells(term_geometry* geometry, int32_t x, int32_t y, int32_t columns, int32_t rows) {
    int32_t first_row = y / geometry->cell_height;
    int32_t first_column = x / geometry->cell_width;
    int32_t cells = (x + columns - 1) / geometry->cell_width - first_column + 1;
    int32_t lines = (y + rows - 1) / geometry->cell_height - first_row + 1;
    erase_rows(geometry, lines, [&](int32_t k, char* out, size_t room) {
        return snprintf(out, room, "\033[%d;%dH\033[%dX", first_row + k + 1 + geometry->pane_top,
                        first_column + 1 + geometry->pane_left, cells);
    });
}

// erase_cells for a picture at the cursor, wherever that is: row by row
// down from it, back to it at the end.
void erase_cells_here(term_geometry* geometry, int32_t columns, int32_t rows) {
    int32_t cells = (columns + geometry->cell_width - 1) / geometry->cell_width;
    int32_t lines = (rows + geometry->cell_height - 1) / geometry->cell_height;
    erase_rows(geometry, lines, [&](int32_t k, char* out, size_t room) {
        return snprintf(out, room, k + 1 < lines ? "\033[%dX\033[B" : "\033[%dX", cells);
    });
}

// What goes before a window's sixel data: the cursor saved when the draw
// leaves it where it found it, the erase when the picture is an animation
// and the window has transparent pixels, then the cursor move.
void place_window(term_geometry* geometry, const program_options* options, const image* slot,
                  const draw_request& r, int32_t x, int32_t y, int32_t columns, int32_t rows,
                  bool transparent) {
    if (r.here) {
        if (transparent && slot->frame_count > 1) erase_cells_here(geometry, columns, rows);
        return;
    }
    if (options->keep_cursor) terminal_write(geometry, "\0337", 2);
    if (transparent && slot->frame_count > 1) erase_cells(geometry, x, y, columns, rows);
    move_cursor(geometry, x, y);
}

// What follows a window's sixel data.
void finish_window(term_geometry* geometry, const program_options* options, const draw_request& r) {
    if (options->keep_cursor && !r.here) terminal_write(geometry, "\0338", 2);
}

// Writes a window's kept bytes at the draw's place.
void write_window(term_geometry* geometry, const program_options* options, const image* slot,
                  const draw_request& r, int32_t x, int32_t y, int32_t columns, int32_t rows,
                  const uint8_t* data, size_t size) {
    bool keyed = size >= TRANSPARENT_INTRODUCER_LENGTH &&
                 memcmp(data, TRANSPARENT_INTRODUCER, TRANSPARENT_INTRODUCER_LENGTH) == 0;
    place_window(geometry, options, slot, r, x, y, columns, rows, keyed);
    terminal_write(geometry, data, size);
    finish_window(geometry, options, r);
}

// The disk cache's key of a window whose memory key is `key`.
cache_digest window_digest(const term_geometry* geometry, const program_options* options,
                           const image* slot, const cache_key& key) {
    disk_key d = {};
    memcpy(d.kind, "window", 6);
    d.file = slot->source.hash;
    d.frame = key.frame;
    d.box_w = key.box_w;
    d.box_h = key.box_h;
    d.left = key.left;
    d.top = key.top;
    d.width = key.width;
    d.height = key.height;
    d.columns = key.columns;
    d.rows = key.rows;
    d.cell_width = geometry->cell_width;
    d.cell_height = geometry->cell_height;
    d.offset_x = key.offset_x;
    d.offset_y = key.offset_y;
    d.options = (options->new_rendering ? 1u : 0u) | (options->enlarge ? 2u : 0u);
    snprintf(d.version, sizeof d.version, "%s", VORPIX_VERSION);
    return cache_digest_of(&d, sizeof d);
}

// The size of the current frame in the draw's box and how it gets there:
// reduced to fit, or with `enlarge` enlarged by the box's smaller ratio when
// it is smaller than the box both ways, never past the box.
fit_kind fit_to_box(const image* slot, const draw_request& r, bool enlarge, int32_t* fitted_w,
                    int32_t* fitted_h) {
    *fitted_w = slot->width;
    *fitted_h = slot->height;
    if (r.w == slot->width && r.h == slot->height) return FIT_NONE;
    if (fit_size(slot->width, slot->height, r.w, r.h, fitted_w, fitted_h)) return FIT_REDUCE;
    if (!enlarge || r.w <= 0 || r.h <= 0 || slot->width <= 0 || slot->height <= 0) {
        return FIT_NONE;
    }
    int64_t w = slot->width, h = slot->height;
    if (int64_t{r.w} * h <= int64_t{r.h} * w) {
        *fitted_w = r.w;
        *fitted_h = static_cast<int32_t>(h * r.w / w);
    } else {
        *fitted_h = r.h;
        *fitted_w = static_cast<int32_t>(w * r.h / h);
    }
    if (*fitted_w < 1) *fitted_w = 1;
    if (*fitted_h < 1) *fitted_h = 1;
    if (*fitted_w > slot->width || *fitted_h > slot->height) return FIT_ENLARGE;
    *fitted_w = slot->width;
    *fitted_h = slot->height;
    return FIT_NONE;
}

// ---- What the draw keeps ----------------------------------------------------

// The key of the slot's frame fitted into the draw's box.
cache_key fitted_key(int index, const image* slot, const draw_request& r) {
    return {
        index, slot->generation, CACHE_FITTED, slot->current_frame, r.w, r.h, 0, 0, 0, 0, 0, 0, 0,
        0};
}

// A still reduced to a quarter of its pixels or less costs far more to decode
// and fit than its fitted picture costs to read back: such a fitted picture
// is kept on disk too, so that a new process drawing another window of the
// same box (after the terminal changed size, say) skips the decode.
constexpr int64_t FITTED_ON_DISK_RATIO = 4;

bool fitted_pays_on_disk(const draw_cache* cache, const image* slot, int32_t out_w, int32_t out_h) {
    return cache->disk.usable && slot->source.path && !slot->anim &&
           int64_t{slot->width} * slot->height >= FITTED_ON_DISK_RATIO * out_w * out_h;
}

// The disk cache's key of the slot's frame fitted to out_w x out_h.
cache_digest fitted_digest(const image* slot, fit_kind kind, int32_t out_w, int32_t out_h,
                           bool area_average) {
    disk_key d = {};
    memcpy(d.kind, "fitted", 6);
    d.file = slot->source.hash;
    d.frame = slot->current_frame;
    d.box_w = out_w;
    d.box_h = out_h;
    d.options = (area_average ? 1u : 0u) | (kind == FIT_ENLARGE ? 2u : 0u);
    snprintf(d.version, sizeof d.version, "%s", VORPIX_VERSION);
    return cache_digest_of(&d, sizeof d);
}

// The fitted frame: kept in memory when it fits the cache, else handed to
// the caller in `*temporary`; on disk too where that pays.
const uint8_t* keep_fitted(draw_cache* cache, const cache_key& key, uint8_t* fitted, size_t bytes,
                           const cache_digest* on_disk, owned_bytes* temporary) {
    if (on_disk) disk_cache_store(&cache->disk, *on_disk, fitted, bytes);
    if (!draw_cache_keep(cache, key, fitted, bytes)) temporary->reset(fitted);
    return fitted;
}

// The current frame fitted to the draw's box: the kept one when there is one
// (in memory, or on disk from an earlier process), else a new one. A fitted
// frame that cannot be kept comes back in `*temporary` for the caller to
// free. Null when the memory cannot be had (logged).
const uint8_t* fitted_pixels(draw_cache* cache, int index, image* slot, const draw_request& r,
                             fit_kind kind, int32_t out_w, int32_t out_h, bool area_average,
                             owned_bytes* temporary) {
    cache_key key = fitted_key(index, slot, r);
    if (cache_entry* kept = draw_cache_find(cache, key)) return kept->data;
    int32_t width = slot->width, height = slot->height;
    size_t bytes = static_cast<size_t>(out_w) * out_h * slot->channels;
    cache_digest digest = {};
    const cache_digest* on_disk = nullptr;
    if (fitted_pays_on_disk(cache, slot, out_w, out_h)) {
        digest = fitted_digest(slot, kind, out_w, out_h, area_average);
        on_disk = &digest;
        size_t size = 0;
        if (uint8_t* stored = disk_cache_find(&cache->disk, digest, &size)) {
            if (size == bytes) {
                if (!draw_cache_keep(cache, key, stored, bytes)) temporary->reset(stored);
                return stored;
            }
            free(stored);
        }
    }
    // Room is made before the fit, so the memory let go can serve it.
    if (bytes <= cache->limit) draw_cache_make_room(cache, bytes);
    uint8_t* fitted = nullptr;
    // Our own rendering reduces a JPEG from a decode at the smallest of
    // libjpeg's scales that still covers the fitted size (a WebP still at
    // twice it, through libwebp's scaling), made afresh from the file every
    // time, so that the bytes never depend on whether the slot's whole frame
    // was decoded: a fraction of the decode's time and memory.
    // A picture whose decode warned has no file to go back to: it is reduced
    // from its frame, as is any whose scaled decode fails.
    if (kind == FIT_REDUCE && area_average &&
        (slot->type == IMAGE_JPEG || slot->type == IMAGE_WEBP) && !slot->anim &&
        slot->source.path) {
        int32_t scaled_w = 0, scaled_h = 0;
        uint8_t* scaled = image_decode_at_least(slot, out_w, out_h, &scaled_w, &scaled_h);
        if (scaled && scaled_w == out_w && scaled_h == out_h) {
            fitted = scaled;
        } else if (scaled) {
            fitted = fit_area(scaled, scaled_w, scaled_h, slot->channels, out_w, out_h);
            free(scaled);
            if (!fitted) log_message(LOG_ERROR, "calloc: %s\n", strerror(ENOMEM));
        }
        if (fitted) return keep_fitted(cache, key, fitted, bytes, on_disk, temporary);
    }
    const uint8_t* pixels = image_frame_pixels(slot);
    if (!pixels) return nullptr;
    if (kind == FIT_REDUCE && !area_average) {
        fitted = downscale_to_fit(pixels, &width, &height, slot->channels, r.w, r.h);
    } else if (kind == FIT_REDUCE) {
        fitted = fit_area(pixels, width, height, slot->channels, out_w, out_h);
        if (!fitted) log_message(LOG_ERROR, "calloc: %s\n", strerror(ENOMEM));
    } else if (kind == FIT_ENLARGE) {
        size_t checked = 0;
        if (frame_byte_count(out_w, out_h, slot->channels, &checked)) {
            fitted = resize_bilinear(pixels, width, height, slot->channels, out_w, out_h);
        }
        if (!fitted) log_message(LOG_ERROR, "calloc: %s\n", strerror(ENOMEM));
    } else {
        // Shown at its own size, with a profile still to apply: a copy.
        fitted = static_cast<uint8_t*>(calloc_or_log(bytes, 1));
        if (fitted) memcpy(fitted, pixels, bytes);
    }
    if (!fitted) return nullptr;
    // A profile that waited for the fit is applied to what the fit made.
    image_convert_pixels(slot, fitted, out_w, out_h);
    return keep_fitted(cache, key, fitted, bytes, on_disk, temporary);
}

// Our own rendering's window of many colours (the whole of `pixels`, width x
// height pixels of `channels` 3 or 4): its colours chosen, then mapped six
// rows at a time and each band encoded at once, so that the terminal reads
// the first bands while the next are made; `place(true)` goes before them.
// False (logged) when the memory cannot be had, with nothing written.
template <typename Place>
bool stream_window(const term_geometry* geometry, const uint8_t* pixels, int32_t channels,
                   int32_t width, int32_t height, bool flat, int32_t step, sixel_sink* sink,
                   Place place) {
    indexed_window indexed;
    window_dither dither;
    owned_bytes band(allocate_frame(width, 6, 1));
    if (!band || !quantize_start(geometry, pixels, width, channels, 0, 0, width, height, flat, step,
                                 SIXEL_PALETTE_COLORS, &indexed, &dither)) {
        return false;
    }
    sixel_encoder* encoder = sixel_begin(width, height, indexed.palette, indexed.colors,
                                         indexed.key, sixel_sink_write, sink);
    if (!encoder) {
        quantize_finish(&dither);
        log_message(LOG_ERROR, "calloc: %s\n", strerror(ENOMEM));
        return false;
    }
    place(true);
    for (int32_t row = 0; row < height; row += 6) {
        quantize_rows(&dither, &indexed, band.get(), std::min(6, height - row));
        sixel_band(encoder, band.get());
    }
    sixel_end(encoder);
    quantize_finish(&dither);
    return true;
}

// Our own rendering's window of `indexed`'s exact colours (the whole of
// `pixels`, width x height pixels of `channels` 3 or 4; its indexes are freed
// here), written exactly unless half as many colours, chosen anew and
// dithered, write a quarter fewer bytes of a long stream: many colours each
// over a thin part, as in a smooth ramp, cost a colour selection each in
// every band. Near a tie the exact colours win. `place` goes before the
// picture. False (logged) when the memory cannot be had, with nothing
// written.
template <typename Place>
bool write_exact_or_fewer(const term_geometry* geometry, const uint8_t* pixels, int32_t channels,
                          int32_t width, int32_t height, int32_t step, indexed_window* indexed,
                          sixel_sink* sink, Place place) {
    owned_bytes indexes(indexed->indexes);
    std::string exact, fewer;
    if (!sixel_encode(indexes.get(), width, height, indexed->palette, indexed->colors, indexed->key,
                      append_bytes, &exact)) {
        return false;
    }
    if (exact.size() > EXACT_BYTES_KEPT) {
        indexed_window alternative;
        if (!quantize_window(geometry, pixels, width, channels, 0, 0, width, height, true, step,
                             indexed->colors / 2, &alternative)) {
            return false;
        }
        owned_bytes other(alternative.indexes);
        if (!sixel_encode(other.get(), width, height, alternative.palette, alternative.colors,
                          alternative.key, append_bytes, &fewer)) {
            return false;
        }
        if (fewer.size() * 4 < exact.size() * 3) {
            place(alternative.key >= 0);
            sixel_sink_write(sink, fewer.data(), fewer.size());
            return true;
        }
    }
    place(indexed->key >= 0);
    sixel_sink_write(sink, exact.data(), exact.size());
    return true;
}

// Writes the window of the current frame, fitted to the draw's box, at the
// draw's position. False when the memory for it could not be had (logged).
bool show_window(term_geometry* geometry, const program_options* options, draw_cache* cache,
                 int index, image* slot, const draw_request& r, fit_kind kind, int32_t fitted_w,
                 int32_t fitted_h, const window& win) {
    // A visible window starts between the host's x (y) and the terminal's
    // width (height), so its position fits 32 bits. With exact placement the
    // picture starts in the cell under its first pixel, after as many
    // unpainted columns and rows as that pixel lies inside the cell.
    int32_t x = static_cast<int32_t>(win.x), y = static_cast<int32_t>(win.y);
    int32_t offset_x = options->exact_placement ? x % geometry->cell_width : 0;
    int32_t offset_y = options->exact_placement ? y % geometry->cell_height : 0;
    int32_t columns = 0, rows = 0;
    window_visible_part(geometry, win.width, win.height, &columns, &rows);
    cache_key key = {index,
                     slot->generation,
                     CACHE_WINDOW,
                     slot->current_frame,
                     kind != FIT_NONE ? r.w : -1,
                     kind != FIT_NONE ? r.h : -1,
                     win.left,
                     win.top,
                     win.width,
                     win.height,
                     columns,
                     rows,
                     offset_x,
                     offset_y};
    if (cache_entry* entry = draw_cache_find(cache, key)) {
        write_window(geometry, options, slot, r, x, y, columns, rows, entry->data, entry->size);
        return true;
    }
    // Across processes: the bytes a draw of the same file's bytes wrote.
    cache_digest digest = {};
    bool on_disk = cache->disk.usable && slot->source.path;
    if (on_disk) {
        digest = window_digest(geometry, options, slot, key);
        size_t size = 0;
        if (uint8_t* kept = disk_cache_find(&cache->disk, digest, &size)) {
            write_window(geometry, options, slot, r, x, y, columns, rows, kept, size);
            // Kept in memory too, for the next draws of this run.
            if (!draw_cache_keep(cache, key, kept, size)) free(kept);
            return true;
        }
    }

    // The fitted picture (see fitted_pixels); a picture at its own size comes
    // from its frame (decoded now if it waited), unless a colour profile waits
    // to be applied to a copy.
    owned_bytes temporary;
    const uint8_t* pixels = kind != FIT_NONE ? nullptr : image_frame_pixels(slot);
    if (kind != FIT_NONE || (pixels && slot->profile)) {
        pixels = fitted_pixels(cache, index, slot, r, kind, fitted_w, fitted_h,
                               options->new_rendering, &temporary);
    }
    if (!pixels) return false;
    int32_t left = static_cast<int32_t>(win.left), top = static_cast<int32_t>(win.top);
    int32_t width = static_cast<int32_t>(win.width), height = static_cast<int32_t>(win.height);
    int32_t channels = slot->channels;
    // An enlarged picture holds no colour its picture did not: its colours
    // are chosen from about one pixel per picture pixel.
    int32_t step = 1;
    if (kind == FIT_ENLARGE && slot->width > 0 && slot->height > 0) {
        step = std::min(fitted_w / slot->width, fitted_h / slot->height);
    }
    owned_bytes padded;
    // Our own rendering (and any placement inside a cell, which needs a key
    // colour for its unpainted pixels) chooses the colours itself; the
    // default leaves an opaque window of many colours to libsixel.
    bool ours = options->new_rendering || offset_x > 0 || offset_y > 0;
    // A window that is the whole fitted picture, all of it on the terminal,
    // is a picture of its own already.
    int32_t visible_w = 0, visible_h = 0;
    window_visible_part(geometry, width, height, &visible_w, &visible_h);
    bool whole = offset_x == 0 && offset_y == 0 && left == 0 && top == 0 && width == fitted_w &&
                 height == fitted_h && visible_w == width && visible_h == height &&
                 (channels == 3 || channels == 4);
    if (ours && !whole) {
        // The window after its unpainted columns and rows, as R,G,B,A: from
        // here on it is a picture of its own, maybe with transparent pixels.
        padded.reset(pad_window(geometry, pixels, fitted_w, channels, left, top, width, height,
                                offset_x, offset_y));
        if (!padded) return false;
        temporary.reset();
        pixels = padded.get();
        channels = 4;
        fitted_w = width + offset_x;
        fitted_h = height + offset_y;
        left = top = 0;
        width = fitted_w;
        height = fitted_h;
    }
    // A window of few colours, or with transparent pixels, goes to the
    // encoder as palette indexes; any other as R,G,B, dithered by libsixel.
    bool transparent =
        window_has_transparency(geometry, pixels, fitted_w, channels, left, top, width, height);
    indexed_window indexed;
    index_result result = index_window(geometry, pixels, fitted_w, channels, left, top, width,
                                       height, transparent, &indexed);
    if (result == INDEX_FAILED) return false;
    sixel_sink sink = make_sixel_sink(geometry, cache->limit > 0, cache->limit);
    // The cursor to the window, before its sixel data.
    auto place = [&](bool keyed) {
        place_window(geometry, options, slot, r, x, y, columns, rows, keyed);
    };
    if (result == TOO_MANY_COLOURS && ours) {
        if (!stream_window(geometry, pixels, channels, width, height, options->new_rendering, step,
                           &sink, place)) {
            return false;
        }
    } else if (result == TOO_MANY_COLOURS && transparent) {
        if (!quantize_window(geometry, pixels, fitted_w, channels, left, top, width, height, false,
                             step, SIXEL_PALETTE_COLORS, &indexed)) {
            return false;
        }
        result = INDEXED;
    }
    if (result == INDEXED && options->new_rendering && indexed.colors > FEW_COLOURS &&
        slot->frame_count <= 1) {
        if (!write_exact_or_fewer(geometry, pixels, channels, width, height, step, &indexed, &sink,
                                  place)) {
            return false;
        }
    } else if (result == INDEXED) {
        owned_bytes indexes(indexed.indexes);
        temporary.reset();
        place(indexed.key >= 0);
        if (ours) {
            sixel_encode(indexed.indexes, width, height, indexed.palette, indexed.colors,
                         indexed.key, sixel_sink_write, &sink);
        } else {
            sixel_emit_indexed(&sink, &indexed, width, height);
        }
    } else if (!ours) {
        // The encoder's error diffusion writes into its input: it gets a
        // private copy of the window, never the frame or the kept fitted frame.
        owned_bytes rgb(window_to_rgb(geometry, pixels, fitted_w, fitted_h, channels, left, top,
                                      width, height));
        temporary.reset();
        if (!rgb) return false;
        place(false);
        sixel_emit(&sink, rgb.get(), width, height);
    }
    finish_window(geometry, options, r);
    if (!sink.keep || !sink.data) {
        free(sink.data);
        return true;
    }
    if (on_disk) {
        disk_cache_store(&cache->disk, digest, reinterpret_cast<uint8_t*>(sink.data), sink.size);
    }
    // The copy grew by doubling; what is kept is only what it holds.
    if (char* trimmed = static_cast<char*>(realloc(sink.data, sink.size))) sink.data = trimmed;
    if (!draw_cache_keep(cache, key, reinterpret_cast<uint8_t*>(sink.data), sink.size)) {
        free(sink.data);
    }
    return true;
}

// tmux passes a control string on only whole and only up to 1 MiB: a
// picture whose sixel data could pass that goes in strips of whole cell rows
// of at most this many pixels (sixel data takes up to about 4 bytes a pixel
// of noise), each a picture of its own in one passthrough string.
constexpr int64_t TMUX_STRIP_PIXELS = 200000;

// show_window for the whole window, or inside tmux strip by strip, each
// gathered and written in one piece.
bool show_strips(term_geometry* geometry, const program_options* options, draw_cache* cache,
                 int index, image* slot, const draw_request& r, fit_kind kind, int32_t fitted_w,
                 int32_t fitted_h, const window& win) {
    if (!geometry->tmux) {
        return show_window(geometry, options, cache, index, slot, r, kind, fitted_w, fitted_h, win);
    }
    int64_t cell = geometry->cell_height;
    int64_t strip = TMUX_STRIP_PIXELS / (win.width * cell) * cell;
    if (strip < cell) strip = cell;
    bool shown = true;
    for (window part = win; shown && part.top < win.top + win.height;) {
        // Each strip but the first starts on a cell row.
        part.height = strip - part.y % cell;
        if (part.top + part.height > win.top + win.height)
            part.height = win.top + win.height - part.top;
        terminal_gather(geometry);
        shown =
            show_window(geometry, options, cache, index, slot, r, kind, fitted_w, fitted_h, part);
        terminal_flush(geometry);
        part.top += part.height;
        part.y += part.height;
    }
    return shown;
}

void draw_slot(term_geometry* geometry, const program_options* options, image_table* table,
               draw_cache* cache, int index, const draw_request& r) {
    image* slot = &table->slots[index];
    if (slot->drawn) return;
    if (!image_has_picture(slot)) {
        // Nothing to show, and a size of 0 must not reach the fit.
        log_message(LOG_ERROR, "specify unloaded image? img[%d] is NULL\n", index);
        return;
    }
    int32_t fitted_w = 0, fitted_h = 0;
    fit_kind kind = fit_to_box(slot, r, options->enlarge, &fitted_w, &fitted_h);
    window win = clamp_window(r, fitted_w, fitted_h, *geometry);
    // A window without pixels writes nothing, but the draw still counts: the
    // slot is drawn and an animation moves on, as for a visible one. When the
    // memory for a visible one cannot be had, the slot stays not drawn, so
    // the next draw tries again.
    if (win.width > 0 && win.height > 0) {
        int32_t frame = slot->current_frame;
        bool shown =
            show_strips(geometry, options, cache, index, slot, r, kind, fitted_w, fitted_h, win);
        // Draws outside the terminal move an animation on without decoding;
        // when this one reached a damaged frame before the one asked for,
        // the animation ended there and starts over: its first frame shows.
        if (!shown && slot->current_frame != frame) {
            shown = show_strips(geometry, options, cache, index, slot, r, kind, fitted_w, fitted_h,
                                win);
        }
        if (!shown) {
            // A picture whose decode waited for this draw and failed is gone,
            // as if its load had failed: the draw says so as such a draw would.
            if (!image_has_picture(slot)) {
                log_message(LOG_ERROR, "specify unloaded image? img[%d] is NULL\n", index);
            }
            return;
        }
    }
    slot->drawn = true;
    image_advance_frame(slot);
}

}  // namespace

void handle_image_command(term_geometry* geometry, image_table* table, draw_cache* cache,
                          const program_options* options, command_fields* fields, int32_t command) {
    if (fields->count != IMAGE_FIELD_COUNT) return;
    draw_request r;
    r.here = false;
    int32_t* numbers[] = {&r.slot, &r.x, &r.y, &r.w, &r.h, &r.sx, &r.sy, &r.sw, &r.sh};
    for (int i = 0; i < 9; i++) *numbers[i] = parse_int(fields->fields[i + 1]);

    int index = select_slot(r.slot);
    if (command == 0) {
        // With show-on-load, a load line that gives a box is also its draw.
        if (load_into_slot(cache, &table->slots[index], index, fields->fields[10],
                           options->new_rendering) &&
            options->show_on_load && r.w > 0 && r.h > 0) {
            draw_slot(geometry, options, table, cache, index, r);
        }
    } else {
        draw_slot(geometry, options, table, cache, index, r);
    }
}

bool draw_here(term_geometry* geometry, draw_cache* cache, image_table* table, int index, int32_t w,
               int32_t h, bool enlarge) {
    program_options options = {};
    options.new_rendering = true;
    options.enlarge = enlarge;
    draw_request r = {index + 1, 0, 0, w, h, 0, 0, 0, 0, true};
    image* slot = &table->slots[index];
    slot->drawn = false;
    int32_t frame = slot->current_frame;
    draw_slot(geometry, &options, table, cache, index, r);
    return slot->drawn || slot->current_frame != frame;
}

void fitted_size(const image* slot, int32_t w, int32_t h, bool enlarge, int32_t* width,
                 int32_t* height) {
    draw_request r = {1, 0, 0, w, h, 0, 0, 0, 0, true};
    fit_to_box(slot, r, enlarge, width, height);
}

bool load_picture(draw_cache* cache, image* slot, const char* path, bool lazy) {
    bool disk = cache->disk.usable;
    if (!image_load(slot, path, disk ? disk_cache_shape : nullptr, &cache->disk, lazy)) {
        return false;
    }
    if (disk) disk_cache_store_shape(&cache->disk, slot);
    return true;
}
