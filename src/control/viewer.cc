// The viewer for the shell: `vorpix-sixel PICTURE...` typed at a prompt draws
// each picture at the cursor, fitted to the terminal, one below the other,
// and plays animations for a few loops. Only ever reached when standard input
// is a terminal: a host's is a pipe, and it never sees any of this.
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "control/control.h"
#include "images/image.h"
#include "render/render.h"

namespace {

// How often an animation is played through before the viewer moves on.
constexpr int VIEWER_LOOPS = 3;

// A number from an option's text: whole and above 0, else 0.
int32_t positive(const char* text) {
    char* end = nullptr;
    long value = text ? strtol(text, &end, 10) : 0;
    return text && end != text && *end == '\0' && value > 0 && value < 1000000
               ? static_cast<int32_t>(value)
               : 0;
}

// The option's value: after '=' in the same argument, or the next argument.
const char* value_of(int argc, char** argv, int* i, const char* name) {
    size_t length = strlen(name);
    if (argv[*i][length] == '=') return argv[*i] + length + 1;
    return *i + 1 < argc ? argv[++*i] : nullptr;
}

bool named(const char* argument, const char* name) {
    size_t length = strlen(name);
    return strncmp(argument, name, length) == 0 &&
           (argument[length] == '\0' || argument[length] == '=');
}

// Whether the argument is one of the size options, which take a value.
bool size_option(const char* argument) {
    return named(argument, "-w") || named(argument, "--width") || named(argument, "--height") ||
           named(argument, "-s") || named(argument, "--size");
}

// Waits `milliseconds` for a key: true when one came (it is read away).
bool key_within(int milliseconds) {
    pollfd input = {STDIN_FILENO, POLLIN, 0};
    if (poll(&input, 1, milliseconds) <= 0) return false;
    char key;
    return read(STDIN_FILENO, &key, 1) >= 0;
}

// Makes room for `lines` rows below the cursor, so that drawing there never
// scrolls, and leaves the cursor where it was, at the start of its row.
void make_room(term_geometry* geometry, int32_t lines) {
    char buffer[64];
    terminal_write(geometry, "\r", 1);
    for (int32_t k = 0; k < lines; k++) terminal_write(geometry, "\n", 1);
    int length = snprintf(buffer, sizeof buffer, "\033[%dA", lines);
    if (lines > 0) terminal_write(geometry, buffer, static_cast<size_t>(length));
}

// Draws the picture in slot 0 at the cursor and leaves the cursor on the row
// below it. An animation plays VIEWER_LOOPS times at its own pace, or until
// a key. False when not even its first frame could be drawn (a file that
// turned out damaged past its header).
bool show(term_geometry* geometry, draw_cache* cache, image_table* table, int32_t w, int32_t h,
          bool enlarge) {
    image* slot = &table->slots[0];
    int32_t width = 0, height = 0;
    fitted_size(slot, w, h, enlarge, &width, &height);
    if (height > geometry->height) height = geometry->height;
    int32_t lines = (height + geometry->cell_height - 1) / geometry->cell_height;
    make_room(geometry, lines);
    terminal_write(geometry, "\0337", 2);
    bool drawn = draw_here(geometry, cache, table, 0, w, h, enlarge);
    if (drawn && slot->frame_count > 1) {
        termios saved;
        bool raw = tcgetattr(STDIN_FILENO, &saved) == 0;
        if (raw) {
            termios quiet = saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
            quiet.c_cc[VMIN] = 1;
            quiet.c_cc[VTIME] = 0;
            tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
        }
        int32_t steps = slot->frame_count * VIEWER_LOOPS;
        for (int32_t step = 1; step < steps; step++) {
            int32_t shown = (step + slot->frame_count - 1) % slot->frame_count;
            int32_t delay = shown < GIF_FRAME_LIMIT ? slot->anim->delays[shown] : 100;
            if (key_within(delay > 0 ? delay : 100)) break;
            terminal_write(geometry, "\0338", 2);
            draw_here(geometry, cache, table, 0, w, h, enlarge);
        }
        if (raw) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    }
    char below[32];
    int length = snprintf(below, sizeof below, "\0338\033[%dB\r", lines);
    terminal_write(geometry, below, static_cast<size_t>(length));
    return drawn;
}

}  // namespace

int run_viewer(int argc, char** argv, term_geometry* geometry, image_table* table,
               draw_cache* cache, int user_errors) {
    int32_t width = 0, height = 0;
    int status = 0;
    // The options first: a size given after a picture still counts.
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (named(a, "-w") || named(a, "--width")) {
            width = positive(value_of(argc, argv, &i, named(a, "-w") ? "-w" : "--width"));
        } else if (named(a, "--height")) {
            height = positive(value_of(argc, argv, &i, "--height"));
        } else if (named(a, "-s") || named(a, "--size")) {
            // Columns x rows of character cells, as chafa takes them.
            const char* size = value_of(argc, argv, &i, named(a, "-s") ? "-s" : "--size");
            int columns = 0, rows = 0;
            if (!size || sscanf(size, "%dx%d", &columns, &rows) != 2 || columns <= 0 || rows <= 0) {
                dprintf(user_errors, "vorpix-sixel: --size takes COLUMNSxROWS, such as 40x20\n");
                return 2;
            }
            width = columns * geometry->cell_width;
            height = rows * geometry->cell_height;
        }
    }
    bool enlarge = width > 0 || height > 0;
    if (width <= 0 || width > geometry->width) width = geometry->width;
    if (height <= 0 || height > geometry->height) height = geometry->height;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (size_option(a)) {
            if (!strchr(a, '=')) i++;
            continue;
        }
        program_options ignored = {};
        if (a[0] == '-' && a[1] != '\0') {
            if (!parse_option(a, &ignored)) {
                dprintf(user_errors, "vorpix-sixel: unknown option '%s' (see vorpix-sixel -h)\n",
                        a);
                return 2;
            }
            continue;
        }
        // Lazily: a JPEG is decoded only at the scale its draw needs.
        if (!image_load(&table->slots[0], a, nullptr, nullptr, true) ||
            !image_has_picture(&table->slots[0])) {
            dprintf(user_errors, "vorpix-sixel: %s: not a picture this program can read\n", a);
            status = 1;
            continue;
        }
        if (!show(geometry, cache, table, width, height, enlarge)) {
            dprintf(user_errors, "vorpix-sixel: %s: not a picture this program can read\n", a);
            status = 1;
        }
    }
    return status;
}
