// The opt-ins a host or a user can turn on, on the command line or in the
// environment.
#include <string.h>

#include "control/control.h"

namespace {

struct option_entry {
    const char* name;
    bool program_options::*flag;
};

// None may begin with "-test" or "-size": those five characters alone pick
// the one-shot commands, whatever follows them.
const option_entry OPTIONS[] = {
    {"-show-on-load",    &program_options::show_on_load   },
    {"-terminal-cells",  &program_options::terminal_cells },
    {"-full-size",       &program_options::full_size      },
    {"-exact-placement", &program_options::exact_placement},
    {"-enlarge",         &program_options::enlarge        },
    {"-keep-cursor",     &program_options::keep_cursor    },
    {"-whole-rows",      &program_options::whole_rows     },
    {"-tmux",            &program_options::tmux           },
    {"-new-rendering",   &program_options::new_rendering  },
    {"-disk-cache",      &program_options::disk_cache     },
};

// Turns on every option of the table.
const char MODERN[] = "-modern";

// Off whatever -modern or -disk-cache say, before or after it.
const char NO_CACHE[] = "-no-cache";
// -cache-size=MIB: the disk cache's limit in MiB.
const char CACHE_SIZE[] = "-cache-size=";

bool set_option(const char* name, size_t length, program_options* options) {
    if (length == sizeof NO_CACHE - 1 && strncmp(name, NO_CACHE, length) == 0) {
        options->no_cache = true;
        return true;
    }
    size_t prefix = sizeof CACHE_SIZE - 1;
    if (length > prefix && strncmp(name, CACHE_SIZE, prefix) == 0) {
        uint64_t mebibytes = 0;
        for (size_t k = prefix; k < length; k++) {
            if (name[k] < '0' || name[k] > '9' || mebibytes > (uint64_t{1} << 40)) return false;
            mebibytes = mebibytes * 10 + static_cast<uint64_t>(name[k] - '0');
        }
        options->cache_bytes = mebibytes << 20;
        return mebibytes > 0;
    }
    if (length == sizeof MODERN - 1 && strncmp(name, MODERN, length) == 0) {
        for (const auto& entry : OPTIONS) options->*entry.flag = true;
        return true;
    }
    for (const auto& entry : OPTIONS) {
        if (strlen(entry.name) == length && strncmp(name, entry.name, length) == 0) {
            options->*entry.flag = true;
            return true;
        }
    }
    return false;
}

}  // namespace

bool parse_option(const char* argument, program_options* options) {
    return set_option(argument, strlen(argument), options);
}

void parse_option_list(const char* text, program_options* options) {
    if (!text) return;
    // Words are compared in place, without copying the variable's text.
    while (*text) {
        size_t blanks = strspn(text, " \t\n");
        text += blanks;
        size_t length = strcspn(text, " \t\n");
        if (length == 0) break;
        set_option(text, length, options);
        text += length;
    }
}
