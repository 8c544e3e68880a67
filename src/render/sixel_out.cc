// libsixel 1.10 marks the plain create calls deprecated in favour of ones
// that take an allocator; the default allocator is what we want.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <sixel.h>
#include <stdlib.h>
#include <string.h>

#include "render/render.h"

namespace {

// libsixel always writes the introducer without parameters; a picture with
// unpainted pixels gets TRANSPARENT_INTRODUCER in its place, or the terminal
// paints them with its colour register 0.
const char PLAIN_INTRODUCER[] = "\033Pq";

// Writes a chunk to the terminal and appends it to the copy while it is kept.
void put(sixel_sink* sink, const char* data, size_t size) {
    // A failed write has been logged; the rest of this chunk is dropped and
    // libsixel goes on, so one bad write cannot stall the draw.
    terminal_write(sink->geometry, data, size);
    if (!sink->keep) return;
    size_t need = sink->size + size;
    if (need > sink->limit) {
        // Too large to be kept: the copy stops here.
        free(sink->data);
        sink->data = nullptr;
        sink->keep = false;
        sink->size = sink->capacity = 0;
        return;
    }
    if (need > sink->capacity) {
        size_t capacity = sink->capacity ? sink->capacity : SIXEL_SINK_START;
        while (capacity < need) capacity *= 2;
        char* grown = static_cast<char*>(realloc(sink->data, capacity));
        if (!grown) {
            // Only the copy is lost: the bytes reached the terminal.
            free(sink->data);
            sink->data = nullptr;
            sink->keep = false;
            sink->size = sink->capacity = 0;
            return;
        }
        sink->data = grown;
        sink->capacity = capacity;
    }
    memcpy(sink->data + sink->size, data, size);
    sink->size = need;
}

// The key filter's states.
enum { FILTER_PASS, FILTER_SELECTION, FILTER_DEFINITION, FILTER_SKIP };

// Passes `data` on without the key colour's sixels. libsixel may write one
// colour's sixels right after another's on the same line, so the key's are
// not dropped but blanked ('?' paints nothing) to keep every column in its
// place: a selection "#k" of the key, or its definition "#k;2;r;g;b" (which
// selects it too), is dropped and its sixels, up to the next selection or
// the string terminator, become '?'. The state carries across chunks.
void put_without_key(sixel_sink* sink, const char* data, size_t size) {
    char out[4096];
    size_t used = 0;
    auto emit = [&](char c) {
        if (used == sizeof out) {
            put(sink, out, used);
            used = 0;
        }
        out[used++] = c;
    };
    for (size_t i = 0; i < size; i++) {
        char c = data[i];
        if (sink->filter == FILTER_SELECTION) {
            if (c >= '0' && c <= '9' &&
                sink->selection_length < static_cast<int32_t>(sizeof sink->selection)) {
                sink->selection[sink->selection_length++] = c;
                continue;
            }
            int32_t colour = 0;
            for (int32_t k = 1; k < sink->selection_length; k++) {
                colour = colour * 10 + (sink->selection[k] - '0');
            }
            if (sink->selection_length > 1 && colour == sink->key) {
                sink->filter = c == ';' ? FILTER_DEFINITION : FILTER_SKIP;
            } else {
                for (int32_t k = 0; k < sink->selection_length; k++) emit(sink->selection[k]);
                sink->filter = FILTER_PASS;
            }
        }
        if (sink->filter == FILTER_DEFINITION) {
            if ((c >= '0' && c <= '9') || c == ';') continue;
            sink->filter = FILTER_SKIP;
        }
        if (sink->filter == FILTER_SKIP) {
            if (c >= '?' && c <= '~') {
                emit('?');
                continue;
            }
            // The key stays the current colour across carriage returns and
            // line feeds, until another colour is selected.
            if (c == '#' || c == '\033') sink->filter = FILTER_PASS;
        }
        if (c == '#') {
            sink->filter = FILTER_SELECTION;
            sink->selection[0] = c;
            sink->selection_length = 1;
            continue;
        }
        emit(c);
    }
    if (used > 0) put(sink, out, used);
}

// Encodes `pixels` (`depth` bytes a pixel) with `dither`, which it releases,
// as 7-bit sixel data into the sink. False when the output cannot be made.
bool encode(sixel_sink* sink, sixel_dither_t* dither, uint8_t* pixels, int32_t width,
            int32_t height, int depth) {
    sixel_output_t* output = sixel_output_create(sixel_write_callback, sink);
    if (!output) {
        log_message(LOG_ERROR, "couldn't create sixel context\n");
        sixel_dither_unref(dither);
        return false;
    }
    sixel_output_set_8bit_availability(output, 0);  // 7-bit escapes: ESC P ... ESC \.
    sixel_encode(pixels, width, height, depth, dither, output);
    // The dither goes first: the output may still reference its palette.
    sixel_dither_unref(dither);
    sixel_output_unref(output);
    return true;
}

}  // namespace

sixel_sink make_sixel_sink(term_geometry* geometry, bool keep, size_t limit) {
    sixel_sink sink = {};
    sink.geometry = geometry;
    sink.keep = keep;
    sink.limit = limit;
    sink.key = -1;
    return sink;
}

namespace {

// Passes a piece of the stream after the introducer on, through the key
// filter when the picture has a key.
void pass(sixel_sink* sink, const char* data, size_t size) {
    if (size == 0) return;
    if (sink->key >= 0) {
        put_without_key(sink, data, size);
    } else {
        put(sink, data, size);
    }
}

bool is_sixel(char c) {
    return (c >= '?' && c <= '~') || c == '!';
}

}  // namespace

void sixel_sink_write(void* sink, const char* data, size_t size) {
    auto* s = static_cast<sixel_sink*>(sink);
    s->started = true;
    put(s, data, size);
}

int sixel_write_callback(char* data, int size, void* priv) {
    if (size <= 0) return 1;
    sixel_sink* sink = static_cast<sixel_sink*>(priv);
    size_t length = static_cast<size_t>(size);
    if (!sink->started) {
        // The introducer's bytes are gathered first, whatever the chunks.
        size_t plain = sizeof PLAIN_INTRODUCER - 1;
        while (length > 0 && sink->introducer_length < static_cast<int32_t>(plain)) {
            sink->introducer[sink->introducer_length++] = *data++;
            length--;
        }
        if (sink->introducer_length < static_cast<int32_t>(plain)) return 1;
        if (sink->transparent && memcmp(sink->introducer, PLAIN_INTRODUCER, plain) == 0) {
            put(sink, TRANSPARENT_INTRODUCER, TRANSPARENT_INTRODUCER_LENGTH);
        } else {
            put(sink, sink->introducer, plain);
        }
        sink->started = true;
    }
    // Before the first sixel come the raster attributes and the colours; a
    // graphics new line among them is libsixel's and is dropped.
    size_t from = 0;
    for (size_t i = 0; i < length && !sink->painting; i++) {
        if (data[i] == '-') {
            pass(sink, data + from, i - from);
            from = i + 1;
        } else if (is_sixel(data[i])) {
            sink->painting = true;
        }
    }
    pass(sink, data + from, length - from);
    return 1;
}

bool sixel_emit(sixel_sink* sink, uint8_t* rgb, int32_t width, int32_t height) {
    if (!rgb || width <= 0 || height <= 0) return false;

    sixel_dither_t* dither = sixel_dither_create(SIXEL_PALETTE_COLORS);
    if (!dither) {
        log_message(LOG_ERROR, "couldn't create dither\n");
        return false;
    }
    if (sixel_dither_initialize(dither, rgb, width, height, SIXEL_PIXELFORMAT_RGB888,
                                SIXEL_LARGE_AUTO, SIXEL_REP_AUTO, SIXEL_QUALITY_AUTO) != SIXEL_OK) {
        log_message(LOG_ERROR, "couldn't initialize dither\n");
        sixel_dither_unref(dither);
        return false;
    }
    sixel_dither_set_diffusion_type(dither, SIXEL_DIFFUSE_AUTO);
    return encode(sink, dither, rgb, width, height, 3);
}

bool sixel_emit_indexed(sixel_sink* sink, const indexed_window* window, int32_t width,
                        int32_t height) {
    if (!window->indexes || width <= 0 || height <= 0) return false;
    int32_t colors = window->colors < 1 ? 1 : window->colors;
    sixel_dither_t* dither = sixel_dither_create(colors);
    if (!dither) {
        log_message(LOG_ERROR, "couldn't create dither\n");
        return false;
    }
    uint8_t palette[SIXEL_PALETTE_COLORS * 3];
    memcpy(palette, window->palette, sizeof palette);
    sixel_dither_set_palette(dither, palette);
    sixel_dither_set_pixelformat(dither, SIXEL_PIXELFORMAT_PAL8);
    sink->transparent = window->key >= 0;
    sink->key = window->key;
    sink->filter = FILTER_PASS;
    return encode(sink, dither, window->indexes, width, height, 1);
}

#pragma GCC diagnostic pop
