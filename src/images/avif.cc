// AVIF through libavif (with dav1d): stills at 8, 10 and 12 bits, with and
// without alpha, converted to 8-bit R,G,B or R,G,B,A and turned as their
// irot and imir properties say; image sequences keep their file and decoder
// in the record and decode a frame when it is drawn, as GIF does.
//
// libavif brings its AV1 encoders and their libraries along, twenty-two
// libraries that would cost every start of the program about 2.7 ms: it is
// opened only when an AVIF file is met, and its functions are called through
// a record of pointers that each user holds with its own reference.
#include <avif/avif.h>
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "control/control.h"
#include "images/image.h"

namespace {

// libavif builds a table entry of about 150 bytes for every sample a
// sequence declares when it parses it, and refuses a file that declares
// more than its limit rather than reading the first ones: a few hundred
// bytes of sample tables can declare millions of frames. This many cost
// under 3 MiB and last nine minutes at 30 frames a second; the first
// GIF_FRAME_LIMIT of them are shown.
constexpr uint32_t AVIF_MAX_SAMPLES = 16384;

// The functions of libavif this program calls, and the library's handle.
struct avif_library {
    void* handle;
    decltype(&avifDecoderCreate) decoder_create;
    decltype(&avifDecoderDestroy) decoder_destroy;
    decltype(&avifDecoderSetIOMemory) decoder_set_io_memory;
    decltype(&avifDecoderParse) decoder_parse;
    decltype(&avifDecoderNextImage) decoder_next_image;
    decltype(&avifDecoderNthImage) decoder_nth_image;
    decltype(&avifImageYUVToRGB) image_yuv_to_rgb;
    decltype(&avifRGBImageSetDefaults) rgb_image_set_defaults;
    decltype(&avifResultToString) result_to_string;
};

// Opens libavif (a reference of the caller's own, which avif_close gives
// back) and finds its functions: false, logged, when it cannot be had.
bool avif_open(avif_library* lib) {
    *lib = {};
    lib->handle = dlopen(AVIF_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!lib->handle) {
        log_message(LOG_ERROR, "dlopen: %s\n", dlerror());
        return false;
    }
    struct {
        void** place;
        const char* name;
    } const symbols[] = {
        {reinterpret_cast<void**>(&lib->decoder_create),         "avifDecoderCreate"      },
        {reinterpret_cast<void**>(&lib->decoder_destroy),        "avifDecoderDestroy"     },
        {reinterpret_cast<void**>(&lib->decoder_set_io_memory),  "avifDecoderSetIOMemory" },
        {reinterpret_cast<void**>(&lib->decoder_parse),          "avifDecoderParse"       },
        {reinterpret_cast<void**>(&lib->decoder_next_image),     "avifDecoderNextImage"   },
        {reinterpret_cast<void**>(&lib->decoder_nth_image),      "avifDecoderNthImage"    },
        {reinterpret_cast<void**>(&lib->image_yuv_to_rgb),       "avifImageYUVToRGB"      },
        {reinterpret_cast<void**>(&lib->rgb_image_set_defaults), "avifRGBImageSetDefaults"},
        {reinterpret_cast<void**>(&lib->result_to_string),       "avifResultToString"     },
    };
    for (const auto& symbol : symbols) {
        *symbol.place = dlsym(lib->handle, symbol.name);
        if (!*symbol.place) {
            log_message(LOG_ERROR, "dlsym: %s: %s\n", AVIF_LIBRARY, symbol.name);
            dlclose(lib->handle);
            *lib = {};
            return false;
        }
    }
    return true;
}

void avif_close(avif_library* lib) {
    if (lib->handle) dlclose(lib->handle);
    *lib = {};
}

// A sequence's decoder and the canvas its frames are converted onto.
struct avif_state {
    avif_library lib;
    // Null once the last frame shown has been decoded: the draw keeps what
    // it wrote of every frame, so the decoder's tables and dav1d's pictures
    // are let go, and made again from the file if a frame is needed again.
    avifDecoder* decoder;
    size_t size;         // of the animation's file
    int32_t last_frame;  // the last frame shown
    uint8_t* canvas;     // the shown frame: width x height R,G,B,A, turned
    uint8_t* converted;  // the frame as decoded, before it is turned
    int orientation;
    icc_transform to_srgb;  // from the sequence's colour profile, or null
};

// A decoder that refuses, before it allocates, a picture larger than a frame
// we would hold, and never starts threads.
avifDecoder* create_decoder(const avif_library& lib) {
    avifDecoder* decoder = lib.decoder_create();
    if (!decoder) return nullptr;
    decoder->maxThreads = 1;
    decoder->imageSizeLimit = static_cast<uint32_t>(MAX_FRAME_BYTES / 4);
    decoder->imageCountLimit = AVIF_MAX_SAMPLES;
    decoder->ignoreExif = AVIF_TRUE;
    decoder->ignoreXMP = AVIF_TRUE;
    // Files that bend the rules a little still show, as in a browser.
    decoder->strictFlags = AVIF_STRICT_DISABLED;
    return decoder;
}

int orientation_of(const avifImage* image) {
    int angle = image->transformFlags & AVIF_TRANSFORM_IROT ? image->irot.angle : -1;
    int mirror = image->transformFlags & AVIF_TRANSFORM_IMIR ? image->imir.mode : -1;
    return avif_orientation(angle, mirror);
}

// Converts the decoder's current image to 8-bit samples in `pixels`
// (width x height x channels, the picture as stored).
bool convert(const avif_library& lib, const avifImage* image, int32_t channels, uint8_t* pixels) {
    avifRGBImage rgb;
    lib.rgb_image_set_defaults(&rgb, image);
    rgb.format = channels == 4 ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_RGB;
    rgb.depth = 8;
    rgb.pixels = pixels;
    rgb.rowBytes = image->width * static_cast<uint32_t>(channels);
    avifResult result = lib.image_yuv_to_rgb(image, &rgb);
    if (result != AVIF_RESULT_OK) {
        log_message(LOG_ERROR, "libavif: %s\n", lib.result_to_string(result));
        return false;
    }
    return true;
}

// A decoder over the file, parsed: null (logged) when it cannot be made.
avifDecoder* open_decoder(const avif_library& lib, const uint8_t* data, size_t size) {
    avifDecoder* decoder = create_decoder(lib);
    avifResult result =
        decoder ? lib.decoder_set_io_memory(decoder, data, size) : AVIF_RESULT_OUT_OF_MEMORY;
    if (result == AVIF_RESULT_OK) result = lib.decoder_parse(decoder);
    if (result != AVIF_RESULT_OK) {
        log_message(LOG_ERROR, "libavif: %s\n", lib.result_to_string(result));
        if (decoder) lib.decoder_destroy(decoder);
        return nullptr;
    }
    return decoder;
}

frame_result avif_decode(animation* anim, int32_t index) {
    auto* state = static_cast<avif_state*>(anim->decoder);
    const avif_library& lib = state->lib;
    if (!state->decoder) state->decoder = open_decoder(lib, anim->data, state->size);
    if (!state->decoder) return FRAME_FAILED;
    avifResult result = lib.decoder_nth_image(state->decoder, static_cast<uint32_t>(index));
    if (result == AVIF_RESULT_OK) {
        const avifImage* image = state->decoder->image;
        if (convert(lib, image, 4, state->converted)) {
            if (state->to_srgb) {
                icc_transform_rows(state->to_srgb, state->converted, state->converted,
                                   size_t{image->width} * image->height);
            }
            orient_pixels(state->converted, static_cast<int32_t>(image->width),
                          static_cast<int32_t>(image->height), 4, state->orientation,
                          state->canvas);
            anim->canvas = state->canvas;
            if (index < GIF_FRAME_LIMIT) {
                anim->delays[index] =
                    static_cast<int32_t>(state->decoder->imageTiming.duration * 1000 + 0.5);
            }
            if (index >= state->last_frame) {
                lib.decoder_destroy(state->decoder);
                state->decoder = nullptr;
            }
            return FRAME_DECODED;
        }
    }
    // A frame that does not decode ends the sequence with the frame before.
    if (index == 0 || !anim->canvas) return FRAME_FAILED;
    if (anim->partial != index) {
        log_message(LOG_WARN, "libavif: %s\n", lib.result_to_string(result));
    }
    return FRAME_PARTIAL;
}

void avif_release(animation* anim) {
    auto* state = static_cast<avif_state*>(anim->decoder);
    if (!state) return;
    if (state->decoder) state->lib.decoder_destroy(state->decoder);
    avif_close(&state->lib);
    icc_transform_free(state->to_srgb);
    free(state->canvas);
    free(state->converted);
    free(state);
}

const animation_ops avif_ops = {avif_decode, avif_release};

// Takes over the library reference, the decoder and the file's bytes.
bool load_sequence(avif_library* lib, avifDecoder* decoder, uint8_t* data, size_t size,
                   image* img) {
    // From here the record owns the animation; a failed load's reset frees it.
    img->anim = animation_create(&avif_ops, data);
    auto* state = static_cast<avif_state*>(calloc_or_log(1, sizeof(avif_state)));
    if (!img->anim || !state) {
        lib->decoder_destroy(decoder);
        avif_close(lib);
        free(state);
        return false;
    }
    state->lib = *lib;
    state->decoder = decoder;
    state->size = size;
    img->anim->decoder = state;
    const avifImage* image = decoder->image;
    state->orientation = orientation_of(image);
    state->to_srgb = icc_transform_create(image->icc.data, image->icc.size, ICC_RGBA, &img->warned);
    state->canvas = allocate_frame(image->width, image->height, 4);
    state->converted = allocate_frame(image->width, image->height, 4);
    if (!state->canvas || !state->converted) return false;
    bool swapped = state->orientation >= 5;
    img->width = static_cast<int32_t>(swapped ? image->height : image->width);
    img->height = static_cast<int32_t>(swapped ? image->width : image->height);
    img->channels = 4;
    img->frame_count = animation_frame_limit(static_cast<uint64_t>(decoder->imageCount));
    state->last_frame = img->frame_count - 1;
    return animation_decode_to(img, 0);
}

}  // namespace

bool load_avif(FILE* file, image* img) {
    uint64_t size = 0;
    uint8_t* data = read_whole_file(file, MAX_ANIMATION_FILE_BYTES, &size);
    if (!data) return false;
    avif_library lib;
    if (!avif_open(&lib)) {
        free(data);
        return false;
    }
    avifDecoder* decoder = open_decoder(lib, data, static_cast<size_t>(size));
    if (!decoder) {
        avif_close(&lib);
        free(data);
        return false;
    }
    // The size is known from the header: refuse a picture too large to hold
    // (a sequence holds two frames of R,G,B,A) before anything is decoded.
    const avifImage* image = decoder->image;
    bool sequence = decoder->imageCount > 1;
    int32_t channels = sequence || decoder->alphaPresent ? 4 : 3;
    size_t bytes = 0;
    bool ok = frame_byte_count(image->width, image->height, sequence ? 8 : channels, &bytes);
    if (!ok) log_message(LOG_ERROR, "calloc: %s\n", strerror(ENOMEM));
    if (ok && sequence) return load_sequence(&lib, decoder, data, static_cast<size_t>(size), img);

    avifResult result = ok ? lib.decoder_next_image(decoder) : AVIF_RESULT_OUT_OF_MEMORY;
    if (ok && result != AVIF_RESULT_OK) {
        log_message(LOG_ERROR, "libavif: %s\n", lib.result_to_string(result));
        ok = false;
    }
    uint8_t* frame = ok ? allocate_frame(image->width, image->height, channels) : nullptr;
    ok = frame && convert(lib, decoder->image, channels, frame);
    if (ok) {
        img->frame = frame;
        img->width = static_cast<int32_t>(decoder->image->width);
        img->height = static_cast<int32_t>(decoder->image->height);
        img->channels = channels;
        apply_icc_profile(img, decoder->image->icc.data, decoder->image->icc.size);
        orient_frame(img, orientation_of(decoder->image));
    } else {
        free(frame);
    }
    lib.decoder_destroy(decoder);
    avif_close(&lib);
    free(data);
    return ok;
}
