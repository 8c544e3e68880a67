#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <xxhash.h>

#include "control/control.h"
#include "images/image.h"

namespace {

// Indexed by image_type.
const image_loader image_loaders[] = {load_jpeg, load_png,  load_bmp, load_gif,
                                      load_pnm,  load_webp, load_avif};
static_assert(sizeof image_loaders / sizeof image_loaders[0] == IMAGE_UNKNOWN,
              "one loader for every known type, in the enum's order");

const uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// How much of the file detection reads: enough for an ftyp box's first brands.
constexpr size_t HEADER_BYTES = 64;

// An ISO box "ftyp" at the start whose major or compatible brands name an
// AVIF still (avif) or sequence (avis).
bool is_avif(const uint8_t* header, size_t got) {
    if (got < 16 || memcmp(header + 4, "ftyp", 4) != 0) return false;
    size_t box =
        static_cast<size_t>(header[0]) << 24 | header[1] << 16 | header[2] << 8 | header[3];
    size_t end = box < got ? box : got;
    // The major brand, the minor version, then compatible brands.
    for (size_t at = 8; at + 4 <= end; at += at == 8 ? 8 : 4) {
        if (memcmp(header + at, "avif", 4) == 0 || memcmp(header + at, "avis", 4) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

image_type detect_image_type(FILE* file) {
    uint8_t header[HEADER_BYTES];
    size_t got = fread(header, 1, sizeof header, file);
    if (got < 8) {
        log_message(LOG_ERROR, "couldn't read header\n");
        return IMAGE_UNKNOWN;
    }
    fseek(file, 0, SEEK_SET);
    // RIFF, the chunk's size, WEBP.
    if (got >= 12 && memcmp(header, "RIFF", 4) == 0 && memcmp(header + 8, "WEBP", 4) == 0) {
        return IMAGE_WEBP;
    }
    if (is_avif(header, got)) return IMAGE_AVIF;
    if (header[0] == 0xFF && header[1] == 0xD8) return IMAGE_JPEG;
    if (memcmp(header, PNG_SIGNATURE, sizeof PNG_SIGNATURE) == 0) return IMAGE_PNG;
    if (memcmp(header, "GIF", 3) == 0) return IMAGE_GIF;
    if (header[0] == 'B' && header[1] == 'M') return IMAGE_BMP;
    if (header[0] == 'P' && header[1] >= '0' && header[1] <= '6') return IMAGE_PNM;
    return IMAGE_UNKNOWN;
}

bool load_image_stream(FILE* file, const char* path, image* img) {
    bool loaded = false;
    image_type type = detect_image_type(file);
    if (type == IMAGE_UNKNOWN) {
        log_message(LOG_ERROR, "unknown file type: %s\n", path);
        log_message(LOG_ERROR, "image load error: %s\n", path);
    } else if (!image_loaders[type](file, img)) {
        // A failed load keeps no pixels: the slot must not draw a picture
        // that the load reported as missing.
        image_free_frames(img);
        log_message(LOG_ERROR, "image load error: %s\n", path);
    } else {
        img->has_alpha = img->channels == 2 || img->channels == 4;
        img->type = type;
        loaded = true;
    }
    return loaded;
}

namespace {

// The stream's bytes are read in pieces of this size to be hashed.
constexpr size_t HASH_CHUNK_BYTES = size_t{1} << 18;

bool same_bytes(const image_source& a, const image_source& b) {
    return a.size == b.size && a.hash.low == b.hash.low && a.hash.high == b.hash.high;
}

// The shape of a JPEG or a WebP still from its header, as `lazy` loads take
// it. Its first bytes, read without a word (the load that may follow says
// what is wrong with a file), tell which it is; the stream is rewound.
bool probe_shape(FILE* file, picture_shape* shape) {
    uint8_t start[12] = {};
    size_t got = fread(start, 1, sizeof start, file);
    fseek(file, 0, SEEK_SET);
    if (got >= 2 && start[0] == 0xFF && start[1] == 0xD8) return probe_jpeg(file, shape);
    if (got == sizeof start && memcmp(start, "RIFF", 4) == 0 && memcmp(start + 8, "WEBP", 4) == 0) {
        return probe_webp(file, shape);
    }
    return false;
}

}  // namespace

uint8_t* image_decode_at_least(const image* img, int32_t min_width, int32_t min_height,
                               int32_t* width, int32_t* height) {
    bool webp = img->type == IMAGE_WEBP;
    if ((img->type != IMAGE_JPEG && !webp) || img->anim || !img->source.path) return nullptr;
    FILE* file = image_open_source(img);
    if (!file) return nullptr;
    image decoded;
    image_init(&decoded);
    uint8_t* frame = nullptr;
    bool loaded = webp ? load_webp_at_least(file, &decoded, min_width, min_height)
                       : load_jpeg_at_least(file, &decoded, min_width, min_height);
    if (loaded && decoded.frame && decoded.channels == img->channels &&
        decoded.width >= min_width && decoded.height >= min_height) {
        frame = decoded.frame;
        decoded.frame = nullptr;
        *width = decoded.width;
        *height = decoded.height;
    }
    image_free_frames(&decoded);
    fclose_or_log(file);
    return frame;
}

FILE* image_open_source(const image* img) {
    FILE* file = open_picture_or_log(img->source.path);
    if (!file) return nullptr;
    image_source now = {nullptr, 0, {}};
    if (hash_stream(file, &now.hash, &now.size) && same_bytes(now, img->source)) return file;
    log_message(LOG_ERROR, "changed since it was loaded: %s\n", img->source.path);
    fclose_or_log(file);
    return nullptr;
}

bool hash_stream(FILE* file, file_hash* hash, uint64_t* size) {
    XXH3_state_t* state = XXH3_createState();
    auto* chunk = static_cast<uint8_t*>(malloc(HASH_CHUNK_BYTES));
    bool ok = state && chunk && XXH3_128bits_reset(state) == XXH_OK;
    uint64_t total = 0;
    while (ok) {
        size_t got = fread(chunk, 1, HASH_CHUNK_BYTES, file);
        XXH3_128bits_update(state, chunk, got);
        total += got;
        if (got < HASH_CHUNK_BYTES) {
            ok = !ferror(file);
            break;
        }
    }
    if (ok) {
        XXH128_hash_t value = XXH3_128bits_digest(state);
        *hash = {value.low64, value.high64};
        *size = total;
    } else {
        log_message(LOG_ERROR, "fread: %s\n", strerror(errno));
    }
    free(chunk);
    XXH3_freeState(state);
    clearerr(file);
    fseek(file, 0, SEEK_SET);
    return ok;
}

bool image_load(image* img, const char* path, shape_lookup lookup, void* context, bool lazy) {
    // An absent name (a load line that ends in ';') is logged as the empty
    // name, which cannot be opened either.
    if (!path) path = "";
    FILE* file = open_picture_or_log(path);
    if (!file) {
        image_reset(img);
        return false;
    }
    image_source source = {nullptr, 0, {}};
    bool known = hash_stream(file, &source.hash, &source.size);
    // An animation whose damaged frame has been found since its load shows
    // fewer frames than a fresh load would: it is decoded again.
    const image_source& held = img->source;
    if (known && image_has_picture(img) && held.path && strcmp(held.path, path) == 0 &&
        same_bytes(held, source) && (!img->anim || img->anim->partial < 0)) {
        fclose_or_log(file);
        img->current_frame = 0;
        img->drawn = false;
        return true;
    }
    image_reset(img);
    img->for_our_rendering = lazy;
    picture_shape shape = {};
    if (known &&
        ((lookup && lookup(context, source.hash, &shape)) || (lazy && probe_shape(file, &shape)))) {
        // Decoded when its pixels are first needed.
        source.path = strdup(path);
        fclose_or_log(file);
        if (!source.path) return false;
        img->source = source;
        img->width = shape.width;
        img->height = shape.height;
        img->channels = shape.channels;
        img->frame_count = shape.frame_count;
        img->has_alpha = shape.channels == 2 || shape.channels == 4;
        img->type = shape.type;
        img->deferred = true;
        return true;
    }
    bool loaded = load_image_stream(file, path, img);
    fclose_or_log(file);
    if (loaded && known && !img->warned) {
        // Without memory for the name the picture is simply not kept.
        source.path = strdup(path);
        img->source = source;
    }
    return loaded;
}
