// Our sixel encoder: one pass over each six-row band finds the colours in it
// and the columns each spans, a second sets each colour's sixel bits column
// by column; each colour then writes its sixels over its own span only,
// after a run of blanks up to it, and colours whose spans follow one another
// share a pass over the band.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "pixels/pixels.h"

namespace {

// Bytes gathered before they go to the writer: small enough that a terminal
// reads a piece while the next bands are made.
constexpr size_t OUT_CHUNK = size_t{16} << 10;

}  // namespace

struct out_buffer {
    char data[OUT_CHUNK + 64];
    size_t used;
    sixel_writer write;
    void* context;
};

namespace {

void flush(out_buffer* out) {
    if (out->used > 0) out->write(out->context, out->data, out->used);
    out->used = 0;
}

void put(out_buffer* out, const char* text, size_t size) {
    if (out->used + size > OUT_CHUNK) flush(out);
    memcpy(out->data + out->used, text, size);
    out->used += size;
}

// Room for a short piece (at most SHORT_PIECE bytes) at the end of the
// buffer, written in place.
constexpr size_t SHORT_PIECE = 16;
char* short_piece(out_buffer* out) {
    if (out->used + SHORT_PIECE > OUT_CHUNK) flush(out);
    return out->data + out->used;
}

// `value` (not negative) in decimal after `lead`: at most 11 bytes, the
// count returned.
size_t put_number(char* at, char lead, int32_t value) {
    char digits[10];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    at[0] = lead;
    for (size_t k = 0; k < count; k++) at[1 + k] = digits[count - 1 - k];
    return count + 1;
}

// A run of `count` equal sixels.
void put_run(out_buffer* out, char sixel, int32_t count) {
    if (count <= 0) return;
    char* at = short_piece(out);
    if (count < 4) {
        at[0] = at[1] = at[2] = sixel;
        out->used += static_cast<size_t>(count);
        return;
    }
    size_t length = put_number(at, '!', count);
    at[length] = sixel;
    out->used += length + 1;
}

// The first column from `x` on, before `end`, where `line` is not zero.
int32_t next_set(const uint8_t* line, int32_t x, int32_t end) {
    while (x + 8 <= end) {
        uint64_t word;
        memcpy(&word, line + x, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        if (word != 0) return x + __builtin_clzll(word) / 8;
#else
        if (word != 0) return x + __builtin_ctzll(word) / 8;
#endif
        x += 8;
    }
    while (x < end && line[x] == 0) x++;
    return x;
}

}  // namespace

sixel_encoder* sixel_begin(int32_t width, int32_t height, const uint8_t* palette, int32_t colors,
                           int32_t key, sixel_writer write, void* context) {
    if (width <= 0 || height <= 0 || colors < 1 || colors > 256) return nullptr;
    auto* encoder = static_cast<sixel_encoder*>(malloc(sizeof(sixel_encoder)));
    auto* out = static_cast<out_buffer*>(malloc(sizeof(out_buffer)));
    // Each colour's sixel bits over the band's columns, zero outside the
    // spans being written.
    auto* bits = static_cast<uint8_t*>(calloc(256, static_cast<size_t>(width)));
    if (!encoder || !out || !bits) {
        free(encoder);
        free(out);
        free(bits);
        return nullptr;
    }
    *encoder = {width, height, key, 0, out, bits};
    out->used = 0;
    out->write = write;
    out->context = context;
    char text[64];
    int length = snprintf(text, sizeof text, "%s\"1;1;%d;%d", key >= 0 ? "\033P0;1q" : "\033Pq",
                          width, height);
    put(out, text, static_cast<size_t>(length));
    for (int32_t c = 0; c < colors; c++) {
        if (c == key) continue;
        const uint8_t* rgb = palette + c * 3;
        length = snprintf(text, sizeof text, "#%d;2;%d;%d;%d", c, (rgb[0] * 100 + 127) / 255,
                          (rgb[1] * 100 + 127) / 255, (rgb[2] * 100 + 127) / 255);
        put(out, text, static_cast<size_t>(length));
    }
    return encoder;
}

void sixel_band(sixel_encoder* encoder, const uint8_t* band) {
    int32_t width = encoder->width, key = encoder->key, top = encoder->top;
    int32_t rows = encoder->height - top < 6 ? encoder->height - top : 6;
    if (rows <= 0) return;
    out_buffer* out = encoder->out;
    uint8_t* bits = encoder->bits;
    if (top > 0) put(out, "-", 1);
    encoder->top += rows;
    // The colours of the band, in the order they first appear, and the
    // columns each spans.
    int32_t first[256], last[256];
    uint8_t order[256];
    int32_t present = 0;
    for (int32_t c = 0; c < 256; c++) first[c] = -1;
    for (int32_t x = 0; x < width; x++) {
        for (int32_t r = 0; r < rows; r++) {
            uint8_t c = band[static_cast<size_t>(r) * width + x];
            if (c == key) continue;
            if (first[c] < 0) {
                first[c] = x;
                order[present++] = c;
            }
            last[c] = x;
        }
    }
    for (int32_t r = 0; r < rows; r++) {
        const uint8_t* row = band + static_cast<size_t>(r) * width;
        for (int32_t x = 0; x < width; x++) {
            if (row[x] != key) bits[static_cast<size_t>(row[x]) * width + x] |= 1 << r;
        }
    }
    // Colours whose spans follow one another share a pass over the band:
    // the next is selected where the last ended and reached by a short run
    // of blanks, where a pass of its own would return to the left edge and
    // run blanks from there. The colours, in the order of their first
    // columns, each go to the pass that ended last before their span
    // begins, or to a new pass: as few passes as spans lie over one column.
    // Passes whose last span is still open wait in a heap, the earliest end
    // on top; those that ended before the next colour's span begins are
    // stacked, the latest end on top (they end in the order they leave the
    // heap), and of equal ends the first pass.
    int32_t passes = 0;
    int32_t pass_end[256];      // the column after each pass's last sixel
    uint8_t next_in_pass[256];  // the colour after each in its pass
    uint8_t pass_first[256], pass_last[256];
    uint8_t waiting[256], ended[256];
    int32_t waiting_count = 0, ended_count = 0;
    auto later = [&pass_end](uint8_t a, uint8_t b) {
        return pass_end[a] != pass_end[b] ? pass_end[a] > pass_end[b] : a < b;
    };
    for (int32_t k = 0; k < present; k++) {
        uint8_t c = order[k];
        while (waiting_count > 0 && pass_end[waiting[0]] <= first[c]) {
            std::pop_heap(waiting, waiting + waiting_count--, later);
            ended[ended_count++] = waiting[waiting_count];
        }
        uint8_t pass = 0;
        if (ended_count > 0) {
            pass = ended[--ended_count];
            next_in_pass[pass_last[pass]] = c;
        } else {
            pass = static_cast<uint8_t>(passes++);
            pass_first[pass] = c;
        }
        pass_last[pass] = c;
        pass_end[pass] = last[c] + 1;
        waiting[waiting_count++] = pass;
        std::push_heap(waiting, waiting + waiting_count, later);
    }
    for (int32_t p = 0; p < passes; p++) {
        if (p > 0) put(out, "$", 1);
        int32_t at = 0;
        for (uint8_t c = pass_first[p];; c = next_in_pass[c]) {
            out->used += put_number(short_piece(out), '#', c);
            put_run(out, '?', first[c] - at);
            uint8_t* line = bits + static_cast<size_t>(c) * width;
            // Runs of the same sixel, written once each; blanks, the most
            // of a dithered band's columns, are skipped eight at a time.
            for (int32_t x = first[c]; x <= last[c];) {
                int32_t end = line[x] == 0 ? next_set(line, x, last[c] + 1) : x + 1;
                while (end <= last[c] && line[end] == line[x]) end++;
                put_run(out, static_cast<char>('?' + line[x]), end - x);
                x = end;
            }
            memset(line + first[c], 0, static_cast<size_t>(last[c] - first[c] + 1));
            at = last[c] + 1;
            if (c == pass_last[p]) break;
        }
    }
}

void sixel_end(sixel_encoder* encoder) {
    put(encoder->out, "\033\\", 2);
    flush(encoder->out);
    free(encoder->bits);
    free(encoder->out);
    free(encoder);
}

bool sixel_encode(const uint8_t* indexes, int32_t width, int32_t height, const uint8_t* palette,
                  int32_t colors, int32_t key, sixel_writer write, void* context) {
    if (!indexes) return false;
    sixel_encoder* encoder = sixel_begin(width, height, palette, colors, key, write, context);
    if (!encoder) return false;
    for (int32_t top = 0; top < height; top += 6) {
        sixel_band(encoder, indexes + static_cast<size_t>(top) * width);
    }
    sixel_end(encoder);
    return true;
}
