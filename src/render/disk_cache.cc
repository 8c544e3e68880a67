// The disk cache: the bytes draws wrote, kept across processes, so that a
// host that starts the program for every preview draws a picture it showed
// before without decoding it. Entries live under hashed names in 16
// subfolders; each is written under a temporary name and renamed into place,
// so a reader finds a whole entry or none. A header holds a magic, the
// format's version, the entry's key and a checksum of its bytes: a cut,
// corrupt or foreign entry is removed, never drawn. Each subfolder counts
// its bytes in a small file; when a subfolder passes its share of the limit,
// its entries used longest ago (by modification time, which a hit renews)
// are removed: no start scans the whole cache.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>

#include "render/render.h"

namespace {

constexpr char ENTRY_MAGIC[8] = {'V', 'X', 'S', 'X', 'C', 'A', 'C', 'H'};
// Bumped when the entries' layout changes; the program's version is part of
// every key, so entries of another version are never found.
constexpr uint32_t ENTRY_FORMAT = 1;
constexpr int SUBFOLDERS = 16;
// A subfolder is trimmed to this share of its part of the limit, so that it
// is not trimmed again at the next write.
constexpr uint64_t TRIM_TO_PERCENT = 80;

struct entry_header {
    char magic[8];
    uint32_t format;
    uint32_t reserved;
    uint64_t key_low, key_high;
    uint64_t size;
    uint64_t checksum;  // XXH3-64 of the bytes
};

void tell_once(disk_cache* disk, const char* what, const char* why) {
    if (disk->told) return;
    log_message(LOG_WARN, "disk cache: %s: %s: the draws go on without it\n", what, why);
    disk->told = true;
}

// The entry's path: the folder, a subfolder named by the key's first hex
// digit, the key in hex.
void entry_path(const disk_cache* disk, const cache_digest& key, char* out, size_t size) {
    snprintf(out, size, "%s/%x/%016llx%016llx", disk->folder, static_cast<unsigned>(key.high >> 60),
             static_cast<unsigned long long>(key.high), static_cast<unsigned long long>(key.low));
}

// Whether `path` is a folder of the user's own that nobody else may enter.
bool private_folder(const char* path) {
    struct stat status;
    return lstat(path, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == geteuid() &&
           (status.st_mode & 077) == 0;
}

// Makes `path` (mode 0700) unless it is there; then checks it is private.
bool make_private_folder(const char* path) {
    if (mkdir(path, 0700) != 0 && errno != EEXIST) return false;
    return private_folder(path);
}

// Adds `bytes` (negative to take away) to the subfolder's count, or with
// `replace` makes it the count, under its lock: the count after.
int64_t count_bytes(const disk_cache* disk, int subfolder, int64_t bytes, bool replace = false) {
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s/%x/bytes", disk->folder, subfolder);
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    flock(fd, LOCK_EX);
    char text[32] = "";
    ssize_t got = pread(fd, text, sizeof text - 1, 0);
    int64_t total = got > 0 && !replace ? strtoll(text, nullptr, 10) : 0;
    total += bytes;
    if (total < 0) total = 0;
    int length = snprintf(text, sizeof text, "%lld\n", static_cast<long long>(total));
    // A count that cannot be written only makes the next trim come late.
    ssize_t wrote = ftruncate(fd, 0) == 0 ? pwrite(fd, text, static_cast<size_t>(length), 0) : -1;
    (void)wrote;
    close(fd);  // lets the lock go
    return total;
}

// Writes all of `data`: false (errno set) when it cannot. Not logged: the
// cache says once why it stops.
bool write_whole(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        ssize_t n = write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

struct aged_entry {
    char name[40];
    timespec used;
    off_t size;
};

// Removes the subfolder's entries used longest ago until it holds at most
// TRIM_TO_PERCENT of its share of the limit, and sets its count to what it
// then holds.
void trim(const disk_cache* disk, int subfolder) {
    char folder[PATH_MAX];
    snprintf(folder, sizeof folder, "%s/%x", disk->folder, subfolder);
    DIR* dir = opendir(folder);
    if (!dir) return;
    size_t count = 0, capacity = 0;
    aged_entry* entries = nullptr;
    uint64_t total = 0;
    while (dirent* item = readdir(dir)) {
        if (strlen(item->d_name) != 32) continue;  // entries only, not temporaries or the count
        struct stat status;
        if (fstatat(dirfd(dir), item->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (count == capacity) {
            size_t grown = capacity ? capacity * 2 : 64;
            auto* more = static_cast<aged_entry*>(realloc(entries, grown * sizeof(aged_entry)));
            if (!more) break;
            entries = more;
            capacity = grown;
        }
        aged_entry* e = &entries[count++];
        snprintf(e->name, sizeof e->name, "%s", item->d_name);
        e->used = status.st_mtim;
        e->size = status.st_size;
        total += static_cast<uint64_t>(status.st_size);
    }
    std::sort(entries, entries + count, [](const aged_entry& a, const aged_entry& b) {
        return a.used.tv_sec != b.used.tv_sec ? a.used.tv_sec < b.used.tv_sec
                                              : a.used.tv_nsec < b.used.tv_nsec;
    });
    uint64_t keep = disk->limit / SUBFOLDERS * TRIM_TO_PERCENT / 100;
    for (size_t k = 0; k < count && total > keep; k++) {
        if (unlinkat(dirfd(dir), entries[k].name, 0) == 0) {
            total -= static_cast<uint64_t>(entries[k].size);
        }
    }
    closedir(dir);
    free(entries);
    count_bytes(disk, subfolder, static_cast<int64_t>(total), true);
}

}  // namespace

bool disk_cache_open(disk_cache* disk, uint64_t limit) {
    *disk = {};
    disk->limit = limit;
    char base[PATH_MAX];
    const char* cache_home = getenv("XDG_CACHE_HOME");
    const char* home = getenv("HOME");
    if (cache_home && *cache_home == '/') {
        snprintf(base, sizeof base, "%s", cache_home);
    } else if (home && *home == '/') {
        snprintf(base, sizeof base, "%s/.cache", home);
    } else {
        tell_once(disk, "no home folder", "HOME is not set");
        return false;
    }
    // The base may be shared (~/.cache): it is made when missing, but only
    // our own folder must be private.
    mkdir(base, 0700);
    char folder[PATH_MAX];
    int length = snprintf(folder, sizeof folder, "%s/vorpix-sixel", base);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof folder - 48 ||
        !make_private_folder(folder)) {
        tell_once(disk, folder,
                  errno == EEXIST || errno == 0 ? "not a folder of the user's own that only the "
                                                  "user may enter"
                                                : strerror(errno));
        return false;
    }
    for (int k = 0; k < SUBFOLDERS; k++) {
        char sub[PATH_MAX + 8];
        snprintf(sub, sizeof sub, "%s/%x", folder, k);
        if (!make_private_folder(sub)) {
            tell_once(disk, sub, "cannot be made private");
            return false;
        }
    }
    disk->folder = strdup(folder);
    disk->usable = disk->folder != nullptr;
    return disk->usable;
}

void disk_cache_close(disk_cache* disk) {
    free(disk->folder);
    disk->folder = nullptr;
    disk->usable = false;
}

cache_digest cache_digest_of(const void* key, size_t size) {
    XXH128_hash_t h = XXH3_128bits(key, size);
    return {h.low64, h.high64};
}

uint8_t* disk_cache_find(disk_cache* disk, const cache_digest& key, size_t* size) {
    if (!disk->usable) return nullptr;
    char path[PATH_MAX];
    entry_path(disk, key, path, sizeof path);
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat status;
    entry_header header;
    uint8_t* data = nullptr;
    bool own = fstat(fd, &status) == 0 && status.st_uid == geteuid();
    bool whole = own && S_ISREG(status.st_mode) &&
                 pread(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
                 memcmp(header.magic, ENTRY_MAGIC, sizeof ENTRY_MAGIC) == 0 &&
                 header.format == ENTRY_FORMAT && header.key_low == key.low &&
                 header.key_high == key.high &&
                 static_cast<uint64_t>(status.st_size) == sizeof header + header.size;
    if (whole) {
        data = static_cast<uint8_t*>(malloc(header.size > 0 ? header.size : 1));
        whole = data &&
                pread(fd, data, header.size, sizeof header) == static_cast<ssize_t>(header.size) &&
                XXH3_64bits(data, header.size) == header.checksum;
    }
    if (whole) {
        futimens(fd, nullptr);  // used now: trimmed last
        *size = header.size;
    } else if (own) {
        // Cut, corrupt or foreign: never drawn, and gone for the next one.
        free(data);
        data = nullptr;
        unlink(path);
    }
    close(fd);
    return data;
}

void disk_cache_store(disk_cache* disk, const cache_digest& key, const uint8_t* data, size_t size) {
    if (!disk->usable) return;
    char path[PATH_MAX], temporary[PATH_MAX + 8];
    entry_path(disk, key, path, sizeof path);
    snprintf(temporary, sizeof temporary, "%s.XXXXXX", path);
    int fd = mkostemp(temporary, O_CLOEXEC);
    if (fd < 0) {
        tell_once(disk, disk->folder, strerror(errno));
        disk->usable = false;
        return;
    }
    entry_header header = {};
    memcpy(header.magic, ENTRY_MAGIC, sizeof ENTRY_MAGIC);
    header.format = ENTRY_FORMAT;
    header.key_low = key.low;
    header.key_high = key.high;
    header.size = size;
    header.checksum = XXH3_64bits(data, size);
    bool written = write_whole(fd, &header, sizeof header) && write_whole(fd, data, size);
    int saved = errno;
    close(fd);
    if (!written || rename(temporary, path) != 0) {
        unlink(temporary);
        tell_once(disk, disk->folder, strerror(written ? errno : saved));
        disk->usable = false;  // a full disk stays full for this run
        return;
    }
    int subfolder = static_cast<int>(key.high >> 60);
    int64_t total = count_bytes(disk, subfolder, static_cast<int64_t>(sizeof header + size));
    if (static_cast<uint64_t>(total) > disk->limit / SUBFOLDERS) trim(disk, subfolder);
}

namespace {

// The key of the shape of the picture with these bytes.
cache_digest shape_digest(const file_hash& hash) {
    disk_key key = {};
    memcpy(key.kind, "shape", 5);
    key.file = hash;
    snprintf(key.version, sizeof key.version, "%s", VORPIX_VERSION);
    return cache_digest_of(&key, sizeof key);
}

}  // namespace

bool disk_cache_shape(void* context, const file_hash& hash, picture_shape* shape) {
    auto* disk = static_cast<disk_cache*>(context);
    size_t size = 0;
    uint8_t* data = disk_cache_find(disk, shape_digest(hash), &size);
    if (!data) return false;
    bool fits = size == sizeof(picture_shape);
    if (fits) memcpy(shape, data, sizeof *shape);
    free(data);
    size_t bytes = 0;
    // A shape no decode could have given is not taken.
    return fits && shape->width > 0 && shape->height > 0 &&
           (shape->channels == 1 || shape->channels == 3 || shape->channels == 4) &&
           shape->frame_count >= 1 && shape->frame_count <= GIF_FRAME_LIMIT && shape->type >= 0 &&
           shape->type < IMAGE_UNKNOWN &&
           frame_byte_count(shape->width, shape->height, shape->channels, &bytes);
}

void disk_cache_store_shape(disk_cache* disk, const image* img) {
    if (!disk->usable || !img->source.path || img->deferred || img->warned) return;
    picture_shape shape = {img->width, img->height, img->channels, img->frame_count, img->type};
    disk_cache_store(disk, shape_digest(img->source.hash), reinterpret_cast<const uint8_t*>(&shape),
                     sizeof shape);
}
