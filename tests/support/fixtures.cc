/*
 * Builds test inputs: temporary folders, file reads and writes, PNG and JPEG images encoded
 * through libpng and libjpeg, BMP and GIF files assembled byte by byte, PNG chunk splicing, ICC
 * profiles made with Little CMS, and a redirect of standard error into a file. The BMP and GIF
 * writers share the little-endian put16 and put32 helpers, and make_gif packs each frame's pixels
 * with lzw_literal. temp_dir and stderr_capture each tie a resource to an object's lifetime and
 * undo it when destroyed.
 */
#include "support/fixtures.h"

#include <lcms2.h>
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

// jpeglib.h needs FILE and size_t declared before it.
// clang-format off
#include <jpeglib.h>
// clang-format on

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

temp_dir::temp_dir() {
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable array; on
    // success it holds the created folder's name.
    char pattern[] = "/tmp/vorpix-test-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    path = pattern;
}

temp_dir::~temp_dir() {
    // The error_code overload keeps remove_all from throwing, so the destructor never throws, even
    // if the folder is already gone.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

void write_file(const std::string& path, const bytes& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

void write_file(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string read_all(int fd) {
    std::string data;
    char buffer[65536];
    // read returns 0 at end of file and -1 on error, including EAGAIN on an empty non-blocking
    // descriptor; either ends the loop with what was read so far.
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<size_t>(n));
    return data;
}

void write_png(const std::string& path, int width, int height, int color_type, int bit_depth,
               const bytes& pixels, const bytes& palette_rgb) {
    FILE* file = fopen(path.c_str(), "wb");
    if (!file) throw std::runtime_error("cannot write " + path);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by longjmp back to this point, which turns them into an exception; it
    // must run before the calls below.
    if (setjmp(png_jmpbuf(png))) throw std::runtime_error("libpng failed writing " + path);
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, bit_depth, color_type, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> palette;
    // Only whole R,G,B triples become palette entries, so 7 bytes give 2 entries; with none, no
    // PLTE chunk is set.
    for (size_t i = 0; i + 2 < palette_rgb.size(); i += 3) {
        palette.push_back({palette_rgb[i], palette_rgb[i + 1], palette_rgb[i + 2]});
    }
    if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    png_write_info(png, info);
    // libpng derives the row length from width, depth and colour type: for example, width 3 RGB at
    // 8 bits is 9 bytes, and width 10 at 1 bit is 2 bytes. pixels must hold height times this.
    size_t row_bytes = png_get_rowbytes(png, info);
    for (int y = 0; y < height; y++) {
        png_write_row(png, pixels.data() + static_cast<size_t>(y) * row_bytes);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    fclose(file);
}

void write_jpeg(const std::string& path, int width, int height, int components, const bytes& pixels,
                bool progressive, int quality, bool ycck) {
    FILE* file = fopen(path.c_str(), "wb");
    if (!file) throw std::runtime_error("cannot write " + path);
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, file);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = components;
    cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 4 ? JCS_CMYK : JCS_RGB;
    // jpeg_set_defaults reads in_color_space, so it must come after it; the colour-space, quality
    // and progression calls then override its choices.
    jpeg_set_defaults(&cinfo);
    if (ycck) jpeg_set_colorspace(&cinfo, JCS_YCCK);
    jpeg_set_quality(&cinfo, quality, TRUE);
    if (progressive) jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    // next_scanline rises by one per written row, so each row starts at its index times
    // width*components; row 2 of a 4-wide RGB image starts at byte 24.
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(
            pixels.data() + static_cast<size_t>(cinfo.next_scanline) * width * components);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    fclose(file);
}

namespace {

void put16(bytes* out, unsigned value) {
    out->push_back(static_cast<uint8_t>(value & 0xFF));
    out->push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
}

void put32(bytes* out, uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

}  // namespace

void write_bmp(const std::string& path, int width, int height, int bpp, const bytes& pixels,
               const bytes& palette_rgb, bool top_down) {
    int colours = bpp <= 8 ? static_cast<int>(palette_rgb.size() / 3) : 0;
    // Rows are padded to a multiple of 4 bytes: width 3 at 24 bpp gives (72+31)/32*4 = 12, and
    // width 5 at 1 bpp gives 4.
    size_t row_bytes = ((static_cast<size_t>(width) * bpp + 31) / 32) * 4;
    // Pixel data starts after the 14-byte file header, the 40-byte info header and 4 bytes per
    // palette entry.
    uint32_t offset = 14 + 40 + static_cast<uint32_t>(colours) * 4;
    bytes out;
    out.push_back('B');
    out.push_back('M');
    put32(&out, offset + static_cast<uint32_t>(row_bytes * height));
    put32(&out, 0);
    put32(&out, offset);
    put32(&out, 40);
    put32(&out, static_cast<uint32_t>(width));
    // A negative height marks rows stored top row first.
    put32(&out, static_cast<uint32_t>(top_down ? -height : height));
    put16(&out, 1);
    put16(&out, static_cast<unsigned>(bpp));
    put32(&out, 0);  // BI_RGB
    put32(&out, static_cast<uint32_t>(row_bytes * height));
    put32(&out, 2835);
    put32(&out, 2835);
    put32(&out, static_cast<uint32_t>(colours));
    put32(&out, 0);
    // Palette entries are stored B,G,R plus a zero byte, reversing the R,G,B input.
    for (int i = 0; i < colours; i++) {
        out.push_back(palette_rgb[i * 3 + 2]);
        out.push_back(palette_rgb[i * 3 + 1]);
        out.push_back(palette_rgb[i * 3]);
        out.push_back(0);
    }
    int channels = bpp == 32 ? 4 : 3;
    for (int r = 0; r < height; r++) {
        // Bottom-up files store the last image row first; for height 4, rows go out as 3, 2, 1, 0.
        int y = top_down ? r : height - 1 - r;
        bytes row(row_bytes, 0);
        for (int x = 0; x < width; x++) {
            size_t k = static_cast<size_t>(y) * width + x;
            if (bpp <= 8) {
                // Indexes are packed from the high bits down: at 4 bpp, x=0 shifts by 4 and x=1 by
                // 0, and at 1 bpp, x=0 lands in bit 7. Each index must fit in bpp bits, or it
                // spills into its neighbours.
                int per_byte = 8 / bpp;
                int shift = 8 - bpp * (x % per_byte + 1);
                row[x / per_byte] |= static_cast<uint8_t>(pixels[k] << shift);
            } else {
                const uint8_t* p = &pixels[k * channels];
                uint8_t* q = &row[static_cast<size_t>(x) * (bpp / 8)];
                q[0] = p[2];
                q[1] = p[1];
                q[2] = p[0];
                if (bpp == 32) q[3] = p[3];
            }
        }
        out.insert(out.end(), row.begin(), row.end());
    }
    write_file(path, out);
}

namespace {

// LZW data without compression: every pixel is sent as a literal code, with a
// clear code before the table would grow past the starting code width.
bytes lzw_literal(const bytes& indexes, int min_code_size) {
    bytes packed;
    uint32_t bits = 0;
    int count = 0;
    int width = min_code_size + 1;
    // Each code is placed above the pending bits, and whole bytes are flushed low bits first; 7
    // pending bits plus a code of at most 9 bits fit in 32.
    auto emit = [&](unsigned code) {
        bits |= code << count;
        count += width;
        while (count >= 8) {
            packed.push_back(static_cast<uint8_t>(bits & 0xFF));
            bits >>= 8;
            count -= 8;
        }
    };
    // The clear code is 2^min_code_size and the end code the next one; min_code_size 2 gives clear
    // 4, end 5 and 3-bit codes.
    unsigned clear = 1u << min_code_size;
    int run = 0;
    // After a clear, the decoder's table holds 2^min+2 codes and gains one per code after the
    // first. Allowing 2^min-2 literals per run keeps every added code within the starting width;
    // with min_code_size 2, that means a clear after every 2 pixels.
    int limit = (1 << min_code_size) - 2;
    emit(clear);
    for (uint8_t index : indexes) {
        if (run == limit) {
            emit(clear);
            run = 0;
        }
        emit(index);
        run++;
    }
    emit(clear + 1);
    if (count > 0) packed.push_back(static_cast<uint8_t>(bits & 0xFF));
    return packed;
}

}  // namespace

bytes make_gif(int width, int height, const bytes& palette_rgb,
               const std::vector<gif_frame_spec>& frames, int loop_count) {
    int entries = static_cast<int>(palette_rgb.size() / 3);
    // size_bits is the smallest value, at least 1, with 2^size_bits ≥ entries: 2 entries give 1, 3
    // give 2, 256 give 8. The table is padded with zero bytes up to that size.
    int size_bits = 1;
    while ((1 << size_bits) < entries) size_bits++;
    bytes out = {'G', 'I', 'F', '8', '9', 'a'};
    put16(&out, static_cast<unsigned>(width));
    put16(&out, static_cast<unsigned>(height));
    // 0x80 flags a global colour table, 0x70 fills the colour-resolution bits, and the low three
    // bits hold size_bits-1.
    out.push_back(static_cast<uint8_t>(0x80 | 0x70 | (size_bits - 1)));
    out.push_back(0);
    out.push_back(0);
    for (int i = 0; i < (1 << size_bits); i++) {
        for (int c = 0; c < 3; c++) {
            out.push_back(i < entries ? palette_rgb[i * 3 + c] : 0);
        }
    }
    if (loop_count >= 0) {
        const char* app = "NETSCAPE2.0";
        out.insert(out.end(), {0x21, 0xFF, 0x0B});
        out.insert(out.end(), app, app + 11);
        out.insert(out.end(), {0x03, 0x01});
        put16(&out, static_cast<unsigned>(loop_count));
        out.push_back(0);
    }
    // The GIF minimum code size is at least 2, so a 2-entry palette still uses 3-bit codes; every
    // index must be below 2^min_code_size.
    int min_code_size = size_bits < 2 ? 2 : size_bits;
    for (const auto& f : frames) {
        out.insert(out.end(), {0x21, 0xF9, 0x04});
        // Disposal goes in bits 2–4 and the transparency flag in bit 0; the delay and the
        // transparent index (0 when unused) follow.
        out.push_back(static_cast<uint8_t>((f.disposal << 2) | (f.transparent >= 0 ? 1 : 0)));
        put16(&out, static_cast<unsigned>(f.delay));
        out.push_back(static_cast<uint8_t>(f.transparent >= 0 ? f.transparent : 0));
        out.push_back(0);
        out.push_back(0x2C);
        put16(&out, static_cast<unsigned>(f.left));
        put16(&out, static_cast<unsigned>(f.top));
        put16(&out, static_cast<unsigned>(f.width));
        put16(&out, static_cast<unsigned>(f.height));
        out.push_back(0);
        out.push_back(static_cast<uint8_t>(min_code_size));
        bytes data = lzw_literal(f.indexes, min_code_size);
        // Data goes out in sub-blocks of at most 255 bytes, each preceded by its length; 600 bytes
        // become 255, 255 and 90, ended by a zero block.
        for (size_t i = 0; i < data.size(); i += 255) {
            size_t n = std::min<size_t>(255, data.size() - i);
            out.push_back(static_cast<uint8_t>(n));
            out.insert(out.end(), data.begin() + static_cast<long>(i),
                       data.begin() + static_cast<long>(i + n));
        }
        out.push_back(0);
    }
    out.push_back(0x3B);
    return out;
}

stderr_capture::stderr_capture() {
    char pattern[] = "/tmp/vorpix-stderr-XXXXXX";
    int fd = mkstemp(pattern);
    path_ = pattern;
    // Flushing before redirecting sends already-buffered text to the old destination rather than
    // into the capture.
    fflush(stderr);
    saved_fd_ = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
}

stderr_capture::~stderr_capture() {
    // Flushing first puts buffered text in the file; the original stderr is then restored and the
    // file unlinked.
    fflush(stderr);
    dup2(saved_fd_, STDERR_FILENO);
    close(saved_fd_);
    unlink(path_.c_str());
}

std::string stderr_capture::text() {
    fflush(stderr);
    return read_file(path_);
}

bytes moving_square_gif(int delay) {
    std::vector<gif_frame_spec> frames;
    for (int i = 0; i < 4; i++) {
        // Row y starts at y*40, and frame i's square covers columns i*10 to i*10+9; frame 2 covers
        // 20–29.
        bytes indexes(40 * 10, 0);
        for (int y = 0; y < 10; y++) {
            for (int x = 0; x < 10; x++) indexes[y * 40 + i * 10 + x] = 1;
        }
        // The whole-canvas frame uses disposal 2 and transparent index 0, the black palette entry.
        frames.push_back({0, 0, 40, 10, indexes, delay, 2, 0});
    }
    return make_gif(40, 10, {0, 0, 0, 255, 0, 0}, frames);
}

std::string with_png_chunk(const std::string& png, const char* type, const std::string& data) {
    std::string body = std::string(type, 4) + data;
    uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    auto be32 = [](uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 8), static_cast<char>(v)};
    };
    // The 8-byte signature is followed by the IHDR chunk: 4 length, 4 type, 13 data and 4 CRC
    // bytes make 25. The new chunk is inserted right after it, with a big-endian length and a CRC
    // over type and data.
    size_t after_header = 8 + 25;
    return png.substr(0, after_header) + be32(static_cast<uint32_t>(data.size())) + body +
           be32(crc) + png.substr(after_header);
}

std::string png_iccp_payload(const std::string& profile) {
    uLongf size = compressBound(static_cast<uLong>(profile.size()));
    std::string packed(size, '\0');
    // compress writes a zlib stream, the form that iCCP compression method 0 holds; size starts at
    // compressBound and comes back as the actual length.
    compress(reinterpret_cast<Bytef*>(packed.data()), &size,
             reinterpret_cast<const Bytef*>(profile.data()), static_cast<uLong>(profile.size()));
    packed.resize(size);
    return std::string("test", 4) + std::string(2, '\0') + packed;  // name, NUL, method 0
}

std::string profile_bytes(void* profile) {
    cmsUInt32Number size = 0;
    // With a null buffer, the call only reports the size; the second call fills a buffer of that
    // size.
    cmsSaveProfileToMem(profile, nullptr, &size);
    std::string data(size, '\0');
    cmsSaveProfileToMem(profile, data.data(), &size);
    // The handle is closed here, so callers must not use it afterwards.
    cmsCloseProfile(profile);
    return data;
}

std::string swapped_primaries_profile() {
    cmsCIExyY white = {0.3127, 0.3290, 1.0};
    // In red, green, blue order: the red slot holds sRGB's blue primary and the blue slot holds
    // sRGB's red, while green matches sRGB.
    cmsCIExyYTRIPLE swapped = {
        {0.15, 0.06, 1.0},
        {0.30, 0.60, 1.0},
        {0.64, 0.33, 1.0}
    };
    // One gamma-1.0 curve serves all three channels; it is freed only after the profile has been
    // saved and closed.
    cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
    cmsToneCurve* curves[3] = {linear, linear, linear};
    std::string data = profile_bytes(cmsCreateRGBProfile(&white, &swapped, curves));
    cmsFreeToneCurve(linear);
    return data;
}
