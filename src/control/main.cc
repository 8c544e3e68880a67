// The entry point: logs, slot table, SIGWINCH, the controlling terminal, then
// either a one-shot option or the command loop until standard input ends.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "control/control.h"
#include "images/image.h"
#include "render/render.h"

namespace {

const char HELP_TEXT[] =
    "Usage: vorpix-sixel [OPTION]...\n"
    "       vorpix-sixel -test\n"
    "       vorpix-sixel -size FILE\n"
    "       vorpix-sixel [-w WIDTH] [--height HEIGHT] [-s COLUMNSxROWS] PICTURE...\n"
    "Shows pictures in a sixel terminal for a host program, which writes commands\n"
    "to its standard input and reads the replies from its standard output.\n"
    "Typed at a prompt with pictures named, it draws them one below the other,\n"
    "fitted to the terminal (or to WIDTH and HEIGHT pixels, or COLUMNSxROWS\n"
    "cells), and plays animations a few times (a key stops them).\n"
    "\n"
    "  -test             print the terminal's drawable width and height in pixels\n"
    "  -size FILE        print FILE's size raised to whole cells, or 0 0\n"
    "  -show-on-load     a load line whose box is given also draws the picture\n"
    "  -terminal-cells   use the cell size the terminal reports, not 8x16 pixels\n"
    "  -full-size        -test prints the terminal's whole size in pixels\n"
    "  -exact-placement  put a picture's top left on the very pixel asked\n"
    "  -enlarge          enlarge a picture smaller than its box to fit it\n"
    "  -keep-cursor      leave the cursor where a draw found it\n"
    "  -whole-rows       draw on every row but the last\n"
    "  -tmux             inside tmux, draw through its passthrough\n"
    "  -new-rendering    our own palette and dithering instead of libsixel's\n"
    "  -disk-cache       keep what draws wrote in ~/.cache/vorpix-sixel for later runs\n"
    "  -cache-size=MIB   the disk cache's limit (128 MiB when not given)\n"
    "  -no-cache         no disk cache, even with -modern\n"
    "  -modern           all of the above, as hosts written for real terminals expect\n"
    "  -h, --help        print this text (-h only at a prompt)\n"
    "  --version         print the version\n"
    "\n"
    "VORPIX_SIXEL_OPTIONS  options read before the command line, separated by blanks\n"
    "VORPIX_SIXEL_LOG_DIR  the folder of the two log files (/tmp when unset)\n"
    "\n"
    "See vorpix-sixel(1) for the commands.\n";

}  // namespace

int main(int argc, char** argv) {
    // The table and the draw's store: kept out of the stack, for the whole run.
    static image_table table;
    static draw_cache cache;
    program_options options = {};
    command_fields fields = {};
    char line[LINE_BUFFER_SIZE];

    // Typed at a prompt (standard input a terminal), arguments that are not
    // the program's options name pictures to show; a host's standard input
    // is a pipe, and every argument keeps its meaning for it.
    bool at_prompt = isatty(STDIN_FILENO);
    bool viewer = false;
    // Answered at once, before anything else is touched.
    for (int i = 1; i < argc; i++) {
        program_options known = {};
        if (at_prompt && !parse_option(argv[i], &known) && strncmp(argv[i], "-test", 5) != 0 &&
            strncmp(argv[i], "-size", 5) != 0) {
            viewer = true;
        }
        if (strcmp(argv[i], "--help") == 0 || (at_prompt && strcmp(argv[i], "-h") == 0)) {
            fputs(HELP_TEXT, stdout);
            return 0;
        }
        if (strcmp(argv[i], "--version") == 0) {
            puts("vorpix-sixel " VORPIX_VERSION);
            return 0;
        }
    }
    // The environment's options first, so the command line's come after them.
    parse_option_list(getenv(OPTIONS_VARIABLE), &options);
    for (int i = 1; i < argc; i++) parse_option(argv[i], &options);
    term_geometry geometry;
    geometry.terminal_cells = options.terminal_cells;
    geometry.whole_rows = options.whole_rows;
    const char* tmux = getenv("TMUX");
    geometry.tmux = options.tmux && tmux && *tmux;

    // The viewer tells its user on the terminal which pictures it could not
    // read; the log gets the rest.
    int user_errors = viewer ? dup(STDERR_FILENO) : -1;
    redirect_stderr_to_log(INSTANCE_LOG_NAME, false);
    for (auto& slot : table.slots) image_init(&slot);
    cache.limit = DRAW_CACHE_BYTES;
    // Opened once the log that should tell about it is in place.
    bool disk = options.disk_cache && !options.no_cache;
    uint64_t disk_bytes = options.cache_bytes ? options.cache_bytes : DISK_CACHE_BYTES;

    struct sigaction action = {};
    action.sa_handler = sigwinch_handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction_or_log(SIGWINCH, &action, nullptr);
    // A host that closes its end of our standard output must not kill us
    // before it closes standard input: a failed reply is just lost.
    signal(SIGPIPE, SIG_IGN);

    int status = 0;
    if (open_controlling_terminal(&geometry)) {
        update_geometry(&geometry);
        bool one_shot = false;
        for (int i = 1; i < argc && !one_shot; i++) {
            if (strncmp(argv[i], "-test", 5) == 0) {
                // The whole size lets a host that divides it by its columns
                // and rows find the real cell.
                if (options.full_size) {
                    printf("%d %d\n", geometry.columns * geometry.cell_width,
                           geometry.rows * geometry.cell_height);
                } else {
                    printf("%d %d\n", geometry.width, geometry.height);
                }
                one_shot = true;
            } else if (strncmp(argv[i], "-size", 5) == 0) {
                if (i + 1 >= argc) break;
                if (disk) disk_cache_open(&cache.disk, disk_bytes);
                report_image_size(&geometry, &table.slots[0], argv[i + 1], stdout, &cache,
                                  options.new_rendering);
                one_shot = true;
            }
        }
        if (!one_shot && viewer) {
            // The pictures as -modern shows them: the terminal's own cells,
            // every row but the last, tmux's passthrough.
            geometry.terminal_cells = geometry.whole_rows = true;
            geometry.tmux = tmux && *tmux;
            update_geometry(&geometry);
            if (disk) disk_cache_open(&cache.disk, disk_bytes);
            status = run_viewer(argc, argv, &geometry, &table, &cache, user_errors);
        } else if (!one_shot) {
            redirect_stderr_to_log(MAIN_LOG_NAME, true);
            if (disk) disk_cache_open(&cache.disk, disk_bytes);
            setvbuf(stderr, nullptr, _IONBF, 0);
            setvbuf(stdout, nullptr, _IONBF, 0);
            while (fgets(line, sizeof line, stdin)) {
                if (sigwinch_pending) {
                    sigwinch_pending = 0;
                    update_geometry(&geometry);
                }
                handle_command_line(line, &fields, &geometry, &table, &cache, &options, stdout);
            }
        }
    }

    draw_cache_clear(&cache);
    disk_cache_close(&cache.disk);
    free(geometry.gathered);
    for (auto& slot : table.slots) image_free_frames(&slot);
    fflush(stdout);
    fflush(stderr);
    // The terminal is closed while standard error is still open, so that a
    // failure there can be logged. A failure to close standard error itself
    // has nowhere to go: writing to the closed stream would be undefined.
    if (geometry.fd > 0) close_or_log(geometry.fd);
    fclose(stderr);
    if (user_errors >= 0) close(user_errors);
    return status;
}
