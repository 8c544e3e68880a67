// The nearest palette entry to a colour, exactly. Colour space is cut into
// cells 8 levels wide, middle cubes of 2x2x2 cells and blocks of 2x2x2
// middle cubes; the first look-up in a cube lists the entries that can be
// nearest to some colour in it: those no farther from the cube than the
// farthest corner of the entry whose farthest corner is nearest. A cube's
// list is taken from the list of the cube around it, a block's from the
// whole palette, so that a palette is gone through once a block, not once a
// cell. A look-up then compares only its cell's candidates, a handful where
// a palette's colours are dense, nearest to the cell first, until one lies
// farther from the cell than the best so far from the colour. Answers are
// also remembered per exact colour.
#include <stdlib.h>

#include <algorithm>

#include "pixels/pixels.h"

namespace {

// Lists, at the end of the pool, those of the `count` entries `from` that
// can be nearest to a colour of the cube `width` levels a side from `low`.
// The pool grows by doubling: false when it cannot.
bool list_candidates(nearest_table* table, const uint8_t* from, int32_t count, const int low[3],
                     int width, nearest_list* list) {
    if (table->used + count > table->room) {
        int32_t room = table->room * 2;
        auto* grown = static_cast<uint8_t*>(realloc(table->candidates, static_cast<size_t>(room)));
        if (grown) table->candidates = grown;
        auto* nears = static_cast<int32_t*>(
            realloc(table->nears, sizeof(int32_t) * static_cast<size_t>(room)));
        if (nears) table->nears = nears;
        if (!grown || !nears) return false;
        table->room = room;
    }
    // Each entry's squared distance to the cube and to its farthest corner,
    // a channel at a time over all entries (loops the compiler vectorises).
    int32_t near[NEAREST_MAX_COLORS], far[NEAREST_MAX_COLORS];
    for (int32_t k = 0; k < count; k++) near[k] = far[k] = 0;
    for (int c = 0; c < 3; c++) {
        int32_t value[NEAREST_MAX_COLORS];
        for (int32_t k = 0; k < count; k++) value[k] = table->palette[from[k] * 3 + c];
        int32_t lowest = low[c], highest = low[c] + width - 1;
        for (int32_t k = 0; k < count; k++) {
            int32_t gap = std::max(0, std::max(lowest - value[k], value[k] - highest));
            int32_t reach = std::max(value[k] - lowest, highest - value[k]);
            near[k] += gap * gap;
            far[k] += reach * reach;
        }
    }
    int32_t bound = INT32_MAX;
    for (int32_t k = 0; k < count; k++) bound = std::min(bound, far[k]);
    // The entries within the bound, gathered without a branch on each, then
    // listed nearest to the cube first: a look-up stops at the first that
    // lies farther from the cube than the nearest so far from its colour.
    uint8_t kept[NEAREST_MAX_COLORS];
    int32_t kept_near[NEAREST_MAX_COLORS];
    int32_t n = 0;
    for (int32_t k = 0; k < count; k++) {
        kept[n] = from[k];
        kept_near[n] = near[k];
        n += near[k] <= bound;
    }
    for (int32_t k = 1; k < n; k++) {
        uint8_t entry = kept[k];
        int32_t distance = kept_near[k];
        int32_t at = k;
        for (; at > 0 && kept_near[at - 1] > distance; at--) {
            kept[at] = kept[at - 1];
            kept_near[at] = kept_near[at - 1];
        }
        kept[at] = entry;
        kept_near[at] = distance;
    }
    list->start = table->used;
    std::copy_n(kept, n, table->candidates + table->used);
    std::copy_n(kept_near, n, table->nears + table->used);
    table->used += n;
    list->count = n;
    return true;
}

// The list of the cube `shift` bits a side (a block, a middle cube or a
// cell) that holds r,g,b.
nearest_list* list_of(nearest_table* table, int shift, int r, int g, int b) {
    int bits = 8 - shift;
    int at = (r >> shift) << (2 * bits) | (g >> shift) << bits | (b >> shift);
    return shift == NEAREST_CELL_SHIFT     ? &table->cells[at]
           : shift == NEAREST_MIDDLE_SHIFT ? &table->middles[at]
                                           : &table->blocks[at];
}

// The candidates of the cube `shift` bits a side that holds r,g,b, listed
// now if they were not, from those of the cube twice its side around it (a
// block's from the whole palette): null without memory.
const nearest_list* cube_list(nearest_table* table, int shift, int r, int g, int b) {
    nearest_list* list = list_of(table, shift, r, g, b);
    if (list->count > 0) return list;
    uint8_t from[NEAREST_MAX_COLORS];
    int32_t count = table->colors;
    if (shift == NEAREST_BLOCK_SHIFT) {
        for (int32_t k = 0; k < count; k++) from[k] = static_cast<uint8_t>(k);
    } else {
        const nearest_list* outer = cube_list(table, shift + 1, r, g, b);
        if (!outer) return nullptr;
        // Copied out first: the pool may move as it grows.
        count = outer->count;
        std::copy_n(table->candidates + outer->start, count, from);
    }
    int low[3] = {r >> shift << shift, g >> shift << shift, b >> shift << shift};
    if (!list_candidates(table, from, count, low, 1 << shift, list)) return nullptr;
    return list;
}

}  // namespace

nearest_table* nearest_make(const uint8_t* palette, int32_t colors) {
    if (colors < 1 || colors > NEAREST_MAX_COLORS) return nullptr;
    auto* table = static_cast<nearest_table*>(calloc(1, sizeof(nearest_table)));
    // Room for the lists of a few hundred cubes at first.
    const int32_t room = 64 * NEAREST_MAX_COLORS;
    auto* pool = static_cast<uint8_t*>(malloc(room));
    auto* nears = static_cast<int32_t*>(malloc(sizeof(int32_t) * room));
    if (!table || !pool || !nears) {
        free(table);
        free(pool);
        free(nears);
        return nullptr;
    }
    table->nears = nears;
    table->palette = palette;
    table->colors = colors;
    table->candidates = pool;
    table->room = room;
    // The entries by ascending green, equal greens by index (an insertion
    // sort: at most 256 entries, once per table).
    uint8_t order[NEAREST_MAX_COLORS];
    for (int32_t k = 0; k < colors; k++) {
        int32_t at = k;
        while (at > 0 && palette[order[at - 1] * 3 + 1] > palette[k * 3 + 1]) {
            order[at] = order[at - 1];
            at--;
        }
        order[at] = static_cast<uint8_t>(k);
    }
    for (int32_t q = 0; q < colors; q++) table->place_by_green[order[q]] = static_cast<int16_t>(q);
    int32_t q = 0;
    for (int g = 0; g < 256; g++) {
        while (q < colors && palette[order[q] * 3 + 1] < g) q++;
        table->first_at_green[g] = static_cast<int16_t>(q);
    }
    return table;
}

void nearest_free(nearest_table* table) {
    if (!table) return;
    free(table->held);
    free(table->candidates);
    free(table->nears);
    free(table);
}

namespace {

// The entry nearest to r,g,b among the candidates of its cube `shift` bits a
// side.
int search_cube(nearest_table* table, int shift, int r, int g, int b) {
    // Without memory for the cube's list, every entry is a candidate.
    uint8_t everyone[NEAREST_MAX_COLORS];
    int32_t zeros[NEAREST_MAX_COLORS];
    const uint8_t* candidates = everyone;
    const int32_t* nears = zeros;
    int count = table->colors;
    if (const nearest_list* list = cube_list(table, shift, r, g, b)) {
        candidates = table->candidates + list->start;
        nears = table->nears + list->start;
        count = list->count;
    } else {
        for (int k = 0; k < count; k++) everyone[k] = static_cast<uint8_t>(k);
        for (int k = 0; k < count; k++) zeros[k] = 0;
    }
    // When two entries are as near, the one met first going outward in green.
    int first = table->first_at_green[g];
    auto met = [table, first](int k) {
        int q = table->place_by_green[k];
        return q >= first ? 2 * (q - first) : 2 * (first - 1 - q) + 1;
    };
    int best = 0, best_distance = INT32_MAX;  // the first candidate is always taken
    for (int n = 0; n < count && nears[n] <= best_distance; n++) {
        const uint8_t* c = table->palette + candidates[n] * 3;
        int dr = r - c[0], dg = g - c[1], db = b - c[2];
        int distance = dr * dr + dg * dg + db * db;
        if (distance < best_distance ||
            (distance == best_distance && met(candidates[n]) < met(best))) {
            best_distance = distance;
            best = candidates[n];
        }
    }
    return best;
}

}  // namespace

int nearest_search(nearest_table* table, int r, int g, int b) {
    int best = search_cube(table, NEAREST_CELL_SHIFT, r, g, b);
    uint32_t rgb = static_cast<uint32_t>(r << 16 | g << 8 | b);
    uint32_t place = (rgb * 2654435761u) >> (32 - NEAREST_MEMO_BITS);
    table->memo_keys[place] = rgb + 1;
    table->memo_values[place] = static_cast<uint8_t>(best);
    return best;
}

int nearest_once(nearest_table* table, int r, int g, int b) {
    return search_cube(table, NEAREST_MIDDLE_SHIFT, r, g, b);
}

bool nearest_make_held(nearest_table* table) {
    // 2 MiB, of which only the pages near the entries are ever touched.
    table->held = static_cast<uint8_t*>(calloc(size_t{1} << 21, 1));
    if (!table->held) return false;
    for (int32_t k = 0; k < table->colors; k++) {
        const uint8_t* c = table->palette + k * 3;
        for (int dr = -1; dr <= 1; dr++) {
            for (int dg = -1; dg <= 1; dg++) {
                for (int db = -1; db <= 1; db++) {
                    int nr = c[0] + dr, ng = c[1] + dg, nb = c[2] + db;
                    if (nr < 0 || nr > 255 || ng < 0 || ng > 255 || nb < 0 || nb > 255) continue;
                    uint32_t bit = nearest_held_bit(nr, ng, nb);
                    table->held[bit >> 3] |= static_cast<uint8_t>(1 << (bit & 7));
                }
            }
        }
    }
    return true;
}
