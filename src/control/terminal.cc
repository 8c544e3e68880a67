#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "control/control.h"

extern char** environ;

volatile sig_atomic_t sigwinch_pending = 0;

namespace {

// How long tmux may take to answer a query before it is given up on: its
// server answers in a few milliseconds, but one that hangs must not stall the
// command loop.
constexpr int TMUX_ANSWER_MS = 2000;

// The pane's place and the client's cell size, from tmux: false when tmux
// cannot tell. Logs once, in words the user can act on, that passthrough is
// off: then nothing the program draws reaches the terminal.
void read_tmux_place(term_geometry* geometry, bool* told) {
    const char* pane = getenv("TMUX_PANE");
    const char* format =
        "#{client_cell_width} #{client_cell_height} #{pane_left} #{pane_top} #{allow-passthrough}";
    const char* with_pane[] = {"display", "-p", "-t", pane, format, nullptr};
    const char* without[] = {"display", "-p", format, nullptr};
    char answer[256];
    if (!tmux_query(pane && *pane ? with_pane : without, answer, sizeof answer)) return;
    int cell_width = 0, cell_height = 0, left = 0, top = 0;
    char passthrough[16] = "";
    // Cells are missing from the answer while no client is attached.
    if (sscanf(answer, "%d %d %d %d %15s", &cell_width, &cell_height, &left, &top, passthrough) ==
        5) {
        if (cell_width > 0 && cell_height > 0) {
            geometry->cell_width = cell_width;
            geometry->cell_height = cell_height;
        }
    } else if (sscanf(answer, " %d %d %15s", &left, &top, passthrough) != 3) {
        return;
    }
    geometry->pane_left = left;
    geometry->pane_top = top;
    if (strcmp(passthrough, "1") != 0 && strcmp(passthrough, "on") != 0 &&
        strcmp(passthrough, "all") != 0 && !*told) {
        log_message(LOG_WARN,
                    "tmux: passthrough is off, so no picture can show: add the line "
                    "'set -g allow-passthrough on' to ~/.tmux.conf and run 'tmux source "
                    "~/.tmux.conf'\n");
        *told = true;
    }
}

}  // namespace

void sigwinch_handler(int signum) {
    if (signum == SIGWINCH) sigwinch_pending = 1;
}

bool open_controlling_terminal(term_geometry* geometry) {
    char name[L_ctermid];
    if (!ctermid(name)) {
        log_message(LOG_ERROR, "couldn't open controlling terminal\n");
        return false;
    }
    geometry->fd = open_or_log(name, O_RDWR);
    if (geometry->fd < 0) {
        log_message(LOG_ERROR, "couldn't open controlling terminal\n");
        return false;
    }
    return true;
}

void update_geometry(term_geometry* geometry) {
    struct winsize size = {};
    geometry->cell_width = CELL_WIDTH;
    geometry->cell_height = CELL_HEIGHT;
    if (ioctl(geometry->fd, TIOCGWINSZ, &size) != 0) {
        log_message(LOG_ERROR, "ioctl: TIOCGWINSZ failed\n");
        geometry->width = DEFAULT_TERM_WIDTH;
        geometry->height = DEFAULT_TERM_HEIGHT;
        geometry->columns = DEFAULT_TERM_WIDTH / CELL_WIDTH;
        geometry->rows = (DEFAULT_TERM_HEIGHT + 7) / CELL_HEIGHT + 1;
        return;
    }
    int32_t columns = size.ws_col;
    int32_t rows = size.ws_row;
    geometry->columns = columns;
    geometry->rows = rows;
    // Terminals fill in their pixel size (and send SIGWINCH when the font
    // changes); one that reports none, or less than a pixel a cell, keeps 8x16.
    if (geometry->terminal_cells && columns > 0 && rows > 0 && size.ws_xpixel >= columns &&
        size.ws_ypixel >= rows) {
        geometry->cell_width = size.ws_xpixel / columns;
        geometry->cell_height = size.ws_ypixel / rows;
    }
    // Inside tmux the pane's pixel size is tmux's own guess: its client knows
    // the real cells.
    if (geometry->tmux) read_tmux_place(geometry, &geometry->passthrough_told);
    geometry->width = columns * geometry->cell_width;
    geometry->height = geometry->whole_rows
                           ? (rows - 1) * geometry->cell_height
                           : rows * geometry->cell_height - geometry->cell_height - 7;
    // A terminal of no rows (or one) has nothing to draw on, and a size is
    // never negative.
    if (geometry->height < 0) geometry->height = 0;
}

namespace {

// Writes `length` bytes in one passthrough string for tmux.
void write_wrapped(const term_geometry* geometry, const uint8_t* bytes, size_t length) {
    static constexpr char OPEN[] = "\033Ptmux;";
    static constexpr char CLOSE[] = "\033\\";
    size_t escapes = 0;
    for (size_t k = 0; k < length; k++) escapes += bytes[k] == 0x1B;
    size_t size = sizeof OPEN - 1 + length + escapes + sizeof CLOSE - 1;
    auto* wrapped = static_cast<char*>(malloc(size));
    if (!wrapped) {
        log_message(LOG_ERROR, "malloc: %s\n", strerror(ENOMEM));
        return;
    }
    size_t used = sizeof OPEN - 1;
    memcpy(wrapped, OPEN, used);
    for (size_t k = 0; k < length; k++) {
        if (bytes[k] == 0x1B) wrapped[used++] = 0x1B;
        wrapped[used++] = static_cast<char>(bytes[k]);
    }
    memcpy(wrapped + used, CLOSE, sizeof CLOSE - 1);
    write_all(geometry->fd, wrapped, size);
    free(wrapped);
}

}  // namespace

void terminal_write(term_geometry* geometry, const void* data, size_t length) {
    if (!geometry->tmux) {
        write_all(geometry->fd, data, length);
        return;
    }
    if (!geometry->gathering) {
        write_wrapped(geometry, static_cast<const uint8_t*>(data), length);
        return;
    }
    size_t need = geometry->gathered_size + length;
    if (need > geometry->gathered_capacity) {
        size_t capacity = geometry->gathered_capacity ? geometry->gathered_capacity : 4096;
        while (capacity < need) capacity *= 2;
        auto* grown = static_cast<char*>(realloc(geometry->gathered, capacity));
        if (!grown) {
            log_message(LOG_ERROR, "realloc: %s\n", strerror(ENOMEM));
            return;
        }
        geometry->gathered = grown;
        geometry->gathered_capacity = capacity;
    }
    memcpy(geometry->gathered + geometry->gathered_size, data, length);
    geometry->gathered_size = need;
}

void terminal_gather(term_geometry* geometry) {
    geometry->gathering = geometry->tmux;
}

void terminal_flush(term_geometry* geometry) {
    if (geometry->gathering && geometry->gathered_size > 0) {
        write_wrapped(geometry, reinterpret_cast<const uint8_t*>(geometry->gathered),
                      geometry->gathered_size);
    }
    geometry->gathering = false;
    geometry->gathered_size = 0;
}

bool tmux_query(const char* const* args, char* out, size_t size) {
    const char* argv[16] = {"tmux"};
    size_t count = 1;
    while (args[count - 1] && count + 1 < sizeof argv / sizeof argv[0]) {
        argv[count] = args[count - 1];
        count++;
    }
    argv[count] = nullptr;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    bool spawned =
        posix_spawnp(&pid, "tmux", &actions, nullptr, const_cast<char**>(argv), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    size_t got = 0;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (spawned && got + 1 < size) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long waited = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        pollfd ready = {fds[0], POLLIN, 0};
        if (waited >= TMUX_ANSWER_MS ||
            poll(&ready, 1, static_cast<int>(TMUX_ANSWER_MS - waited)) <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        ssize_t n = read(fds[0], out + got, size - 1 - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fds[0]);
    out[got] = '\0';
    int status = 0;
    if (spawned) {
        // A child that fills more than `size` is stopped too.
        if (got + 1 >= size) kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    return spawned && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
