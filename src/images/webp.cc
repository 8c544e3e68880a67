// WebP through libwebp: lossy and lossless, with or without alpha. A still
// picture is decoded straight into its frame (R,G,B, or R,G,B,A when it has
// alpha); an animation keeps its file and libwebpdemux's decoder in the
// record and decodes a frame when it is drawn, as a GIF does.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include "control/control.h"
#include "images/image.h"

namespace {

const char* webp_status_name(VP8StatusCode status) {
    switch (status) {
        case VP8_STATUS_OK:
            return "VP8_STATUS_OK";
        case VP8_STATUS_OUT_OF_MEMORY:
            return "VP8_STATUS_OUT_OF_MEMORY";
        case VP8_STATUS_INVALID_PARAM:
            return "VP8_STATUS_INVALID_PARAM";
        case VP8_STATUS_BITSTREAM_ERROR:
            return "VP8_STATUS_BITSTREAM_ERROR";
        case VP8_STATUS_UNSUPPORTED_FEATURE:
            return "VP8_STATUS_UNSUPPORTED_FEATURE";
        case VP8_STATUS_SUSPENDED:
            return "VP8_STATUS_SUSPENDED";
        case VP8_STATUS_USER_ABORT:
            return "VP8_STATUS_USER_ABORT";
        case VP8_STATUS_NOT_ENOUGH_DATA:
            return "VP8_STATUS_NOT_ENOUGH_DATA";
    }
    return "unknown status";
}

frame_result webp_decode(animation* anim, int32_t index) {
    WebPAnimDecoder* decoder = static_cast<WebPAnimDecoder*>(anim->decoder);
    // The decoder composes each frame onto the one before; frame 0 starts over.
    if (index == 0) {
        WebPAnimDecoderReset(decoder);
        anim->elapsed = 0;
    }
    uint8_t* canvas = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(decoder, &canvas, &timestamp)) {
        log_message(LOG_ERROR, "libwebp: frame %d does not decode\n", index);
        return FRAME_FAILED;
    }
    anim->canvas = canvas;
    // The timestamp is where the frame ends.
    if (index < GIF_FRAME_LIMIT) anim->delays[index] = timestamp - anim->elapsed;
    anim->elapsed = timestamp;
    return FRAME_DECODED;
}

void webp_release(animation* anim) {
    WebPAnimDecoderDelete(static_cast<WebPAnimDecoder*>(anim->decoder));
}

const animation_ops webp_ops = {webp_decode, webp_release};

// Shortens a RIFF file cut inside a chunk to its whole chunks, mending the
// size in its header: true when `*size` changed and something is left.
bool whole_chunks(uint8_t* data, size_t* size) {
    constexpr size_t RIFF_HEADER = 12, CHUNK_HEADER = 8;
    size_t end = RIFF_HEADER;
    while (end + CHUNK_HEADER <= *size) {
        uint64_t payload = data[end + 4] | data[end + 5] << 8 | data[end + 6] << 16 |
                           static_cast<uint64_t>(data[end + 7]) << 24;
        uint64_t next = end + CHUNK_HEADER + payload + (payload & 1);  // padded to even
        if (next > *size) break;
        end = static_cast<size_t>(next);
    }
    if (end == *size || end <= RIFF_HEADER) return false;
    uint32_t riff = static_cast<uint32_t>(end - 8);
    for (int k = 0; k < 4; k++) data[4 + k] = static_cast<uint8_t>(riff >> (8 * k));
    *size = end;
    return true;
}

bool load_animated_webp(uint8_t* data, uint64_t size, image* img) {
    // From here the record owns the animation; a failed load's reset frees it.
    img->anim = animation_create(&webp_ops, data);
    if (!img->anim) return false;
    WebPData file = {data, static_cast<size_t>(size)};
    WebPAnimDecoderOptions options;
    WebPAnimDecoderOptionsInit(&options);
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    WebPAnimDecoder* decoder = WebPAnimDecoderNew(&file, &options);
    if (!decoder && whole_chunks(data, &file.size)) {
        // libwebp refuses a file cut short; its whole frames still show.
        log_message(LOG_WARN, "libwebp: %s\n", "the animation is cut short");
        img->warned = true;
        decoder = WebPAnimDecoderNew(&file, &options);
    }
    WebPAnimInfo info;
    if (!decoder || !WebPAnimDecoderGetInfo(decoder, &info)) {
        WebPAnimDecoderDelete(decoder);
        log_message(LOG_ERROR, "libwebp: %s\n", "cannot read the animation");
        return false;
    }
    animation* anim = img->anim;
    anim->decoder = decoder;
    img->width = static_cast<int32_t>(info.canvas_width);
    img->height = static_cast<int32_t>(info.canvas_height);
    img->channels = 4;
    int32_t frames = animation_frame_limit(info.frame_count);

    // Every frame is decoded once now, to learn which ones decode; the pixels
    // are decoded again when a frame is drawn. A damaged frame ends the
    // animation before it; one without any frame fails.
    img->frame_count = frames;
    for (int32_t i = 0; i < frames; i++) {
        uint8_t* canvas = nullptr;
        int timestamp = 0;
        if (!WebPAnimDecoderGetNext(decoder, &canvas, &timestamp)) {
            log_message(i > 0 ? LOG_WARN : LOG_ERROR, "libwebp: frame %d does not decode\n", i);
            if (i == 0) return false;
            img->warned = true;
            img->frame_count = i;
            break;
        }
        anim->canvas = canvas;
        anim->decoded = i;
    }
    return true;
}

}  // namespace

namespace {

// A WebP file read whole with its features: false (logged, unless `quiet`)
// when it is not one, or its canvas is larger than a frame may be.
bool read_webp(FILE* file, uint8_t** data, uint64_t* size, WebPBitstreamFeatures* features,
               bool quiet) {
    *data = read_whole_file(file, MAX_ANIMATION_FILE_BYTES, size, quiet);
    if (!*data) return false;
    VP8StatusCode status = WebPGetFeatures(*data, static_cast<size_t>(*size), features);
    if (status != VP8_STATUS_OK) {
        if (!quiet) log_message(LOG_ERROR, "libwebp: %s\n", webp_status_name(status));
        free(*data);
        *data = nullptr;
        return false;
    }
    // A few header bytes can declare a canvas of gigabytes: refuse it before
    // libwebp allocates it. An animation's decoder holds two canvases, the
    // frame and the one before it, and both count.
    size_t canvas_bytes = 0;
    if (!frame_byte_count(features->width, features->height, features->has_animation ? 8 : 4,
                          &canvas_bytes)) {
        if (!quiet) log_message(LOG_ERROR, "calloc: %s\n", strerror(ENOMEM));
        free(*data);
        *data = nullptr;
        return false;
    }
    return true;
}

// Decodes the still in `data` into the record at out_w x out_h: its own
// size, or a smaller one through libwebp's scaling. Then its profile, then
// its orientation.
bool decode_still(const uint8_t* data, size_t size, const WebPBitstreamFeatures& features,
                  int32_t out_w, int32_t out_h, image* img) {
    int32_t channels = features.has_alpha ? 4 : 3;
    // The EXIF and ICCP chunks of an extended file: its orientation and profile.
    int orientation = ORIENTATION_NORMAL;
    WebPData whole = {data, size};
    WebPDemuxer* demux = WebPDemux(&whole);
    WebPChunkIterator chunk;
    if (demux && WebPDemuxGetChunk(demux, "EXIF", 1, &chunk)) {
        const uint8_t* exif = chunk.chunk.bytes;
        size_t exif_size = chunk.chunk.size;
        // Some writers keep the JPEG marker's "Exif\0\0" before the TIFF header.
        if (exif_size > 6 && memcmp(exif, "Exif\0\0", 6) == 0) {
            exif += 6;
            exif_size -= 6;
        }
        orientation = exif_orientation(exif, exif_size, &img->warned);
        WebPDemuxReleaseChunkIterator(&chunk);
    }
    size_t bytes = 0;
    uint8_t* frame = allocate_frame(out_w, out_h, channels, &bytes);
    bool ok = false;
    if (frame) {
        size_t stride = static_cast<size_t>(out_w) * channels;
        uint8_t* decoded = nullptr;
        WebPDecoderConfig config;
        if (WebPInitDecoderConfig(&config)) {
            // Through libwebp's scaling when the size asked is smaller.
            config.options.use_scaling = out_w != features.width || out_h != features.height;
            config.options.scaled_width = out_w;
            config.options.scaled_height = out_h;
            config.output.colorspace = channels == 4 ? MODE_RGBA : MODE_RGB;
            config.output.is_external_memory = 1;
            config.output.u.RGBA.rgba = frame;
            config.output.u.RGBA.stride = static_cast<int>(stride);
            config.output.u.RGBA.size = bytes;
            if (WebPDecode(data, size, &config) == VP8_STATUS_OK) decoded = frame;
            WebPFreeDecBuffer(&config.output);
        }
        ok = decoded != nullptr;
        if (!ok) {
            log_message(LOG_ERROR, "libwebp: %s\n", "the picture does not decode");
            free(frame);
        } else {
            img->frame = frame;
            img->width = out_w;
            img->height = out_h;
            img->channels = channels;
            if (demux && WebPDemuxGetChunk(demux, "ICCP", 1, &chunk)) {
                apply_icc_profile(img, chunk.chunk.bytes, chunk.chunk.size);
                WebPDemuxReleaseChunkIterator(&chunk);
            }
            orient_frame(img, orientation);
        }
    }
    WebPDemuxDelete(demux);
    return ok;
}

// Whether the still has an EXIF chunk (whose orientation only a decode reads,
// so that its warnings are told once).
bool has_exif(const uint8_t* data, size_t size) {
    WebPData whole = {data, size};
    WebPDemuxer* demux = WebPDemux(&whole);
    WebPChunkIterator chunk;
    bool found = demux && WebPDemuxGetChunk(demux, "EXIF", 1, &chunk);
    if (found) WebPDemuxReleaseChunkIterator(&chunk);
    WebPDemuxDelete(demux);
    return found;
}

}  // namespace

bool load_webp(FILE* file, image* img) {
    return load_webp_at_least(file, img, 0, 0);
}

bool load_webp_at_least(FILE* file, image* img, int32_t min_width, int32_t min_height) {
    uint8_t* data = nullptr;
    uint64_t size = 0;
    WebPBitstreamFeatures features;
    if (!read_webp(file, &data, &size, &features, false)) return false;
    if (features.has_animation) return load_animated_webp(data, size, img);
    // Twice the size asked for (the smallest such size of the picture's
    // shape), so that our own fit still averages the last step in linear
    // light; never more than the picture. A picture its EXIF turns is
    // decoded whole.
    int32_t out_w = features.width, out_h = features.height;
    int64_t want_w = int64_t{min_width} * 2, want_h = int64_t{min_height} * 2;
    if (min_width > 0 && min_height > 0 && !has_exif(data, static_cast<size_t>(size))) {
        int64_t w = out_w, h = out_h;
        if (want_w * h >= want_h * w) {
            want_h = (want_w * h + w - 1) / w;
        } else {
            want_w = (want_h * w + h - 1) / h;
        }
        if (want_w < w && want_h < h) {
            out_w = static_cast<int32_t>(want_w);
            out_h = static_cast<int32_t>(want_h);
        }
    }
    bool ok = decode_still(data, static_cast<size_t>(size), features, out_w, out_h, img);
    free(data);
    return ok;
}

bool probe_webp(FILE* file, picture_shape* shape) {
    uint8_t* data = nullptr;
    uint64_t size = 0;
    WebPBitstreamFeatures features;
    // Quietly: when the header does not tell the shape, the decode that
    // follows says why, once.
    bool still = read_webp(file, &data, &size, &features, true) && !features.has_animation &&
                 !has_exif(data, static_cast<size_t>(size));
    if (still) {
        *shape = {features.width, features.height, features.has_alpha ? 4 : 3, 1, IMAGE_WEBP};
    }
    free(data);
    fseek(file, 0, SEEK_SET);
    return still;
}
