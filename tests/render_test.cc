// The draw's frame transforms and the sixel emission on their own.
#include "render/render.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pixels/pixels.h"
#include "support/fixtures.h"
#include "support/sixel_decode.h"

namespace {

const program_options NO_OPTIONS = {};

// A one-frame record over a copy of `pixels`, freed at the end of the test.
struct picture {
    image img;
    picture(int width, int height, int channels, const bytes& pixels) {
        image_init(&img);
        img.width = width;
        img.height = height;
        img.channels = channels;
        img.has_alpha = channels == 2 || channels == 4;
        img.frame = allocate_frame(width, height, channels);
        std::copy(pixels.begin(), pixels.end(), img.frame);
    }
    ~picture() {
        image_free_frames(&img);
    }
    // A result replaces the frame, which the transform left alone.
    bool apply(uint8_t* result) {
        if (!result) return false;
        free(img.frame);
        img.frame = result;
        return true;
    }
    uint8_t* fit(int32_t w, int32_t h) {
        return downscale_to_fit(img.frame, &img.width, &img.height, img.channels, w, h);
    }
    // The window as R,G,B; the record takes the window's size.
    uint8_t* window(const term_geometry& term, int left, int top, int width, int height) {
        uint8_t* rgb = window_to_rgb(&term, img.frame, img.width, img.height, img.channels, left,
                                     top, width, height);
        if (rgb) {
            img.width = width;
            img.height = height;
            img.channels = 3;
        }
        return rgb;
    }
    bytes frame(int channels = 0) const {
        size_t n =
            static_cast<size_t>(img.width) * img.height * (channels ? channels : img.channels);
        return bytes(img.frame, img.frame + n);
    }
};

// Each source pixel's value is its column, so an output pixel's value tells
// which columns its box averaged.
bytes column_ramp(int width, int height) {
    bytes pixels(static_cast<size_t>(width) * height);
    for (size_t k = 0; k < pixels.size(); k++) pixels[k] = static_cast<uint8_t>(k % width);
    return pixels;
}

TEST(Downscale, SizesFollowTheFixedPointFactor) {
    struct {
        int width, height, w, h;
        bool reduces;
        int out_w, out_h;
    } cases[] = {
        {400, 300, 200,       200,       true,  200, 150},
        {100, 80,  200,       50,        true,  62,  50 },
        {300, 300, 100,       100,       true,  99,  99 },
        {800, 6,   100,       100,       true,  100, 0  },
        {100, 80,  100,       80,        false, 100, 80 },
        {100, 80,  500,       500,       false, 100, 80 },
        {100, 80,  0,         50,        true,  0,   0  },
        {100, 80,  -40,       50,        true,  0,   0  }, // a negative box is an empty one
        {100, 80,  INT32_MAX, INT32_MAX, false, 100, 80 }, // no wrap in the factor
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " into " +
                     std::to_string(c.w) + "x" + std::to_string(c.h));
        picture p(c.width, c.height, 3, bytes(static_cast<size_t>(c.width) * c.height * 3, 9));
        uint8_t* before = p.img.frame;
        EXPECT_EQ(p.apply(p.fit(c.w, c.h)), c.reduces);
        EXPECT_EQ(p.img.width, c.out_w);
        EXPECT_EQ(p.img.height, c.out_h);
        if (!c.reduces) {
            EXPECT_EQ(p.img.frame, before);
        }
    }
}

TEST(Downscale, BoxesTouchWithoutOverlapping) {
    // f = 341 (300 into 100): boxes of 3 columns; column 98 covers 294..296.
    picture p(300, 6, 1, column_ramp(300, 6));
    ASSERT_TRUE(p.apply(p.fit(100, 100)));
    ASSERT_EQ(p.img.width, 99);
    ASSERT_EQ(p.img.height, 1);
    EXPECT_EQ(p.frame()[0], 1);  // (0 + 1 + 2) / 3
    // Columns 294..296 hold the bytes 38, 39, 40.
    EXPECT_EQ(p.frame()[98], 39);
    // Source columns 297..299 (bytes 41..43) contribute nothing.
}

TEST(Downscale, BoxStartsForFactor400) {
    // 1024 into 400 gives f = 400: boxes start at 0, 2, 5, 7, 10, 12, 15, 17, 20, 23.
    picture q(256, 3, 1, column_ramp(256, 3));
    ASSERT_TRUE(q.apply(q.fit(100, 1000)));  // 100*1024/256 = 400
    const int starts[] = {0, 2, 5, 7, 10, 12, 15, 17, 20, 23, 25};
    bytes out = q.frame();
    for (int j = 0; j < 10; j++) {
        int sum = 0;
        for (int x = starts[j]; x < starts[j + 1]; x++) sum += x;
        EXPECT_EQ(out[j], sum / (starts[j + 1] - starts[j])) << j;
    }
}

TEST(Downscale, AveragesWithoutWrapAndWeighsColoursByAlpha) {
    picture grey(2, 2, 1, {0, 255, 255, 255});
    ASSERT_TRUE(grey.apply(grey.fit(1, 1)));
    EXPECT_EQ(grey.frame(), bytes{191});

    // f = 16: boxes of 64 x 64 white pixels stay white.
    picture white(128, 128, 3, bytes(128 * 128 * 3, 255));
    ASSERT_TRUE(white.apply(white.fit(2, 2)));
    EXPECT_EQ(white.frame(), bytes(2 * 2 * 3, 255));

    picture rgba(2, 2, 4, {10, 20, 30, 255, 30, 40, 50, 255, 10, 20, 30, 9, 30, 40, 50, 9});
    ASSERT_TRUE(rgba.apply(rgba.fit(1, 1)));
    EXPECT_EQ(rgba.frame(), (bytes{20, 30, 40, 132}));
    // The black that transparent pixels store never darkens what stays.
    picture edge(2, 2, 4, {255, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(edge.apply(edge.fit(1, 1)));
    EXPECT_EQ(edge.frame(), (bytes{255, 0, 0, 63}));
}

// A box filter written the plain way, one box at a time, to hold the fast one
// against on pictures of every channel count and many factors.
bytes plain_box_filter(const bytes& src, int width, int height, int channels, int w, int h) {
    int64_t f = std::min(int64_t{w} * 1024 / width, int64_t{h} * 1024 / height);
    int out_w = static_cast<int>(width * f / 1024), out_h = static_cast<int>(height * f / 1024);
    bytes out(static_cast<size_t>(out_w) * out_h * channels, 0);
    int colour_channels = channels >= 3 ? 3 : 1;
    for (int i = 0; i < out_h; i++) {
        for (int j = 0; j < out_w; j++) {
            int64_t x0 = j * 1024 / f, x1 = (j + 1) * 1024 / f;
            int64_t y0 = i * 1024 / f, y1 = (i + 1) * 1024 / f;
            uint8_t* dst = &out[(static_cast<size_t>(i) * out_w + j) * channels];
            // R,G,B,A: colours weighted by alpha, alpha averaged.
            uint64_t alpha = 0;
            for (int64_t y = y0; y < y1 && channels == 4; y++) {
                for (int64_t x = x0; x < x1; x++) alpha += src[(y * width + x) * 4 + 3];
            }
            for (int c = 0; c < colour_channels; c++) {
                uint64_t sum = 0;
                for (int64_t y = y0; y < y1; y++) {
                    for (int64_t x = x0; x < x1; x++) {
                        const uint8_t* p = &src[(y * width + x) * channels];
                        sum += channels == 4 ? uint64_t{p[c]} * p[3] : p[c];
                    }
                }
                uint64_t area = static_cast<uint64_t>((x1 - x0) * (y1 - y0));
                dst[c] = static_cast<uint8_t>(channels != 4 ? sum / area : alpha ? sum / alpha : 0);
            }
            if (channels == 4) dst[3] = static_cast<uint8_t>(alpha / ((x1 - x0) * (y1 - y0)));
        }
    }
    return out;
}

TEST(Downscale, MatchesThePlainBoxFilter) {
    uint32_t seed = 12345;
    for (int channels : {1, 3, 4}) {
        for (auto [width, height, w, h] : std::vector<std::array<int, 4>>{
                 {97,   61,   50,  50 },
                 {300,  200,  299, 199},
                 {640,  7,    33,  100},
                 {1500, 1100, 2,   3  },
                 {64,   64,   63,  64 },
                 {333,  101,  100, 30 },
                 {2050, 3,    1,   1  }
        }) {
            SCOPED_TRACE(std::to_string(channels) + " channels, " + std::to_string(width) + "x" +
                         std::to_string(height) + " into " + std::to_string(w) + "x" +
                         std::to_string(h));
            bytes pixels(static_cast<size_t>(width) * height * channels);
            for (auto& b : pixels)
                b = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
            picture p(width, height, channels, pixels);
            ASSERT_TRUE(p.apply(p.fit(w, h)));
            EXPECT_EQ(p.frame(), plain_box_filter(pixels, width, height, channels, w, h));
        }
    }
}

TEST(WindowToRgb, CopiesTheWindowAsRgb) {
    bytes grey(5 * 4);
    for (size_t k = 0; k < grey.size(); k++) grey[k] = static_cast<uint8_t>(k);
    term_geometry big = {.fd = -1, .width = 640, .height = 361};
    picture p(5, 4, 1, grey);
    ASSERT_TRUE(p.apply(p.window(big, 1, 1, 2, 2)));
    EXPECT_EQ(p.frame(), (bytes{6, 6, 6, 7, 7, 7, 11, 11, 11, 12, 12, 12}));

    picture rgba(2, 1, 4, {1, 2, 3, 4, 5, 6, 7, 8});
    ASSERT_TRUE(rgba.apply(rgba.window(big, 0, 0, 2, 1)));
    EXPECT_EQ(rgba.frame(), (bytes{1, 2, 3, 5, 6, 7}));

    bytes rgb(10 * 10 * 3);
    for (size_t k = 0; k < rgb.size(); k++) rgb[k] = static_cast<uint8_t>(k * 3);
    picture same(10, 10, 3, rgb);
    ASSERT_TRUE(same.apply(same.window(big, 0, 0, 10, 10)));
    EXPECT_EQ(same.frame(), rgb);

    picture empty(5, 4, 1, grey);
    ASSERT_TRUE(empty.apply(empty.window(big, 2, 2, 0, 2)));
    EXPECT_EQ(empty.img.width, 0);
    EXPECT_EQ(empty.img.height, 2);
}

TEST(WindowToRgb, StopsAtTheTerminalAndRefusesWindowsOutside) {
    term_geometry narrow = {.fd = -1, .width = 16, .height = 361};
    picture p(24, 1, 1, bytes(24, 200));
    ASSERT_TRUE(p.apply(p.window(narrow, 0, 0, 24, 1)));
    EXPECT_EQ(p.img.width, 24);
    bytes expected(24 * 3, 0);
    std::fill(expected.begin(), expected.begin() + 16 * 3, 200);
    EXPECT_EQ(p.frame(), expected);

    term_geometry big = {.fd = -1, .width = 640, .height = 361};
    struct {
        int left, top, width, height;
    } outside[] = {
        {-1, 0,  2,  2},
        {0,  -1, 2,  2},
        {4,  0,  2,  1},
        {0,  3,  1,  2},
        {0,  0,  -1, 1}
    };
    for (const auto& w : outside) {
        picture q(5, 4, 1, bytes(20, 1));
        EXPECT_EQ(q.window(big, w.left, w.top, w.width, w.height), nullptr);
        EXPECT_EQ(q.img.width, 5);
    }
}

// Emits an R,G,B picture into a pipe (or a closed descriptor) and returns
// what came out; `kept` gets the sink's copy, which may grow to `limit`.
std::string emit(const picture& p, bool closed = false, std::string* kept = nullptr,
                 size_t limit = SIZE_MAX) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    term_geometry geometry = {.fd = fds[1], .width = 640, .height = 361};
    if (closed) close(fds[1]);
    bytes rgb = p.frame();
    sixel_sink sink = make_sixel_sink(&geometry, kept != nullptr, limit);
    EXPECT_TRUE(sixel_emit(&sink, rgb.data(), p.img.width, p.img.height));
    if (kept) *kept = std::string(sink.data ? sink.data : "", sink.size);
    free(sink.data);
    if (!closed) close(fds[1]);
    std::string out = read_all(fds[0]);
    close(fds[0]);
    return out;
}

TEST(SixelEmit, WritesSevenBitSixelOfTheFrame) {
    // Four flat quadrants: red, green / blue, white.
    const int w = 48, h = 36;
    bytes rgb(w * h * 3);
    const uint8_t colours[4][3] = {
        {255, 0,   0  },
        {0,   255, 0  },
        {0,   0,   255},
        {255, 255, 255}
    };
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            const uint8_t* c = colours[(y * 2 / h) * 2 + x * 2 / w];
            std::copy(c, c + 3, &rgb[(y * w + x) * 3]);
        }
    }
    picture p(w, h, 3, rgb);
    std::string kept;
    std::string out = emit(p, false, &kept);
    EXPECT_EQ(kept, out);  // the sink keeps exactly what reached the terminal
    // A copy that would pass its limit stops; the terminal gets every byte.
    EXPECT_EQ(emit(p, false, &kept, out.size() - 1), out);
    EXPECT_EQ(kept, "");
    ASSERT_TRUE(out.starts_with("\033P"));
    ASSERT_TRUE(out.ends_with("\033\\"));
    for (unsigned char c : out) EXPECT_LT(c, 0x80);
    decoded_sixel d;
    ASSERT_TRUE(decode_sixel(out, &d));
    ASSERT_EQ(d.width, w);
    ASSERT_EQ(d.height, h);
    for (size_t k = 0; k < d.rgb.size(); k++) ASSERT_NEAR(d.rgb[k], rgb[k], 10) << k;
}

TEST(SixelEmit, KeepsGoingWhenWritesFail) {
    picture rgb(16, 12, 3, bytes(16 * 12 * 3, 40));
    stderr_capture log;
    std::string kept;
    emit(rgb, true, &kept);  // every chunk fails once, and the emission ends normally
    std::string text = log.text();
    EXPECT_NE(text.find(">>ERROR<<\twrite: Bad file descriptor\n"), std::string::npos);
    EXPECT_EQ(text.find("couldn't"), std::string::npos);
    EXPECT_TRUE(kept.starts_with("\033P"));  // the copy is whole all the same
    EXPECT_TRUE(kept.ends_with("\033\\"));
}

// A picture with a key colour: the introducer asks for a transparent
// background and the key's sixels are blanked in place, also right after its
// definition, which selects it, even when every chunk is a single byte.
TEST(SixelEmit, TheKeyColourLeavesTheStream) {
    const std::string stream =
        "\033Pq\"1;1;2;12#0;2;0;0;100#12;2;9;9;9#1;2;0;0;0!2~$#0~~$#1?\?-#1~~$#0?\?$#12!2~#1@@"
        "\033\\";
    const std::string want =
        "\033P0;1q\"1;1;2;12#0;2;0;0;100#12;2;9;9;9!2?$#0~~$?\?-?\?$#0?\?$#12!2~?\?\033\\";
    for (size_t chunk : {size_t{1}, size_t{3}, stream.size()}) {
        SCOPED_TRACE(chunk);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        term_geometry geometry = {.fd = fds[1], .width = 640, .height = 361};
        sixel_sink sink = make_sixel_sink(&geometry, true, SIZE_MAX);
        sink.transparent = true;
        sink.key = 1;
        for (size_t at = 0; at < stream.size(); at += chunk) {
            std::string piece = stream.substr(at, chunk);
            sixel_write_callback(piece.data(), static_cast<int>(piece.size()), &sink);
        }
        close(fds[1]);
        EXPECT_EQ(read_all(fds[0]), want);
        EXPECT_EQ(std::string(sink.data, sink.size), want);
        free(sink.data);
        close(fds[0]);
    }
}

// A window of more colours than a palette holds, with a transparent pixel:
// every opaque pixel comes back close to its own colour (the nearest entry
// is searched exactly), the transparent one as the key.
TEST(QuantizeWindow, OpaquePixelsKeepTheirColours) {
    const int width = 300, height = 6;
    bytes rgba(width * height * 4);
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            uint8_t* p = &rgba[(y * width + x) * 4];
            p[0] = static_cast<uint8_t>(x * 255 / (width - 1));
            p[1] = static_cast<uint8_t>(255 - x * 200 / (width - 1));
            p[2] = static_cast<uint8_t>(60 + x / 3);
            p[3] = x == 0 && y == 0 ? 0 : 255;
        }
    }
    term_geometry geometry = {.fd = -1, .width = 640, .height = 361};
    indexed_window out;
    ASSERT_TRUE(quantize_window(&geometry, rgba.data(), width, 4, 0, 0, width, height, false, 1,
                                256, &out));
    std::unique_ptr<uint8_t, decltype(&free)> indexes(out.indexes, free);
    EXPECT_EQ(out.indexes[0], out.key);
    double total = 0;
    int worst = 0;
    for (int k = 1; k < width * height; k++) {
        ASSERT_NE(out.indexes[k], out.key);
        for (int c = 0; c < 3; c++) {
            int error = std::abs(out.palette[out.indexes[k] * 3 + c] - rgba[k * 4 + c]);
            total += error;
            worst = std::max(worst, error);
        }
    }
    double mean = total / ((width * height - 1) * 3);
    EXPECT_LT(mean, 0.5) << "worst " << worst;
    EXPECT_LE(worst, 2);
}

// libsixel starts a picture of fewer than six rows with a graphics new line;
// a window scrolled almost out of view must still begin on its first row,
// through both the R,G,B and the palette path.
TEST(SixelEmit, PicturesOfFewRowsStartOnTheirFirstRow) {
    for (int height = 1; height <= 7; height++) {
        for (bool indexed : {false, true}) {
            SCOPED_TRACE(std::to_string(height) + (indexed ? " indexed" : " rgb"));
            const int width = 10;
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            term_geometry geometry = {.fd = fds[1], .width = 640, .height = 361};
            sixel_sink sink = make_sixel_sink(&geometry, false, 0);
            bytes rgb(width * height * 3, 200);
            indexed_window window = {};
            bytes indexes(width * height);
            for (int k = 0; k < width * height; k++) {
                // Two flat halves, so that libsixel's palette holds both.
                int half = k % width * 2 / width;
                rgb[k * 3] = static_cast<uint8_t>(half * 240);
                indexes[k] = static_cast<uint8_t>(half);
                window.palette[half * 3] = static_cast<uint8_t>(half * 240);
                window.palette[half * 3 + 1] = window.palette[half * 3 + 2] = 200;
            }
            window.indexes = indexes.data();
            window.colors = 2;
            window.key = -1;
            if (indexed) {
                EXPECT_TRUE(sixel_emit_indexed(&sink, &window, width, height));
            } else {
                EXPECT_TRUE(sixel_emit(&sink, rgb.data(), width, height));
            }
            close(fds[1]);
            std::string out = read_all(fds[0]);
            close(fds[0]);
            decoded_sixel d;
            ASSERT_TRUE(decode_sixel(out, &d));
            ASSERT_EQ(d.height, height);
            for (int y = 0; y < height; y++) {
                for (int x = 0; x < width; x++) {
                    ASSERT_TRUE(d.painted[y * width + x]) << x << "," << y;
                    ASSERT_NEAR(d.rgb[(y * width + x) * 3], x * 2 / width * 240, 3);
                }
            }
        }
    }
}

TEST(SixelEmit, WriteCallbackIgnoresEmptyChunks) {
    term_geometry geometry = {.fd = -1, .width = 640, .height = 361};
    sixel_sink sink = make_sixel_sink(&geometry, true, SIZE_MAX);
    stderr_capture log;
    EXPECT_EQ(sixel_write_callback(const_cast<char*>("x"), 0, &sink), 1);
    EXPECT_EQ(sixel_write_callback(const_cast<char*>("x"), -5, &sink), 1);
    EXPECT_EQ(sink.data, nullptr);
    EXPECT_EQ(log.text(), "");
}

}  // namespace

// Draw lines served on a table whose cache holds only a few entries: every
// draw writes the bytes a draw without any cache writes, and the cache never
// holds more than its limit.
TEST(DrawCache, StaysWithinItsLimitAndWritesTheSameBytes) {
    temp_dir dir;
    uint32_t seed = 7;
    for (int k = 1; k <= 4; k++) {
        bytes pixels(120 * 90 * 3);
        for (auto& b : pixels) b = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 20);
        write_png(dir.file(std::to_string(k) + ".png"), 120, 90, PNG_COLOR_TYPE_RGB, 8, pixels);
    }
    std::vector<std::string> draws;
    for (int pass = 0; pass < 3; pass++) {
        for (int k = 1; k <= 4; k++) {
            std::string slot = std::to_string(k);
            draws.push_back("1;" + slot + ";8;16;60;45;0;0;0;0;");
            draws.push_back("1;" + slot + ";8;16;60;45;10;" + std::to_string(pass * 5) + ";40;30;");
            draws.push_back("1;" + slot + ";8;16;120;90;30;20;50;50;");
        }
    }
    // Serves the loads and then every draw after a 6; returns what each wrote.
    auto serve = [&](size_t limit, size_t* most) {
        static image_table table;
        static draw_cache cache;
        for (auto& slot : table.slots) image_init(&slot);
        cache.limit = limit;
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);  // room for a draw of noise
        term_geometry terminal = {.fd = fds[1], .width = 640, .height = 361};
        command_fields fields = {};
        FILE* replies = fopen("/dev/null", "w");
        for (int k = 1; k <= 4; k++) {
            std::string line = "0;" + std::to_string(k) + ";0;0;0;0;0;0;0;0;" +
                               dir.file(std::to_string(k) + ".png");
            handle_command_line(line.data(), &fields, &terminal, &table, &cache, &NO_OPTIONS,
                                replies);
        }
        std::vector<std::string> outputs;
        *most = 0;
        for (const auto& draw : draws) {
            std::string six = "6", line = draw;
            handle_command_line(six.data(), &fields, &terminal, &table, &cache, &NO_OPTIONS,
                                replies);
            handle_command_line(line.data(), &fields, &terminal, &table, &cache, &NO_OPTIONS,
                                replies);
            outputs.push_back(read_all(fds[0]));
            *most = std::max(*most, cache.bytes);
        }
        draw_cache_clear(&cache);
        for (auto& slot : table.slots) image_free_frames(&slot);
        fclose(replies);
        close(fds[0]);
        close(fds[1]);
        return outputs;
    };
    size_t most = 0;
    std::vector<std::string> uncached = serve(0, &most);
    EXPECT_EQ(most, 0u);
    const size_t limit = 40 << 10;
    std::vector<std::string> cached = serve(limit, &most);
    EXPECT_LE(most, limit);
    EXPECT_GT(most, limit / 2);  // the cache was used, and had to let entries go
    ASSERT_EQ(cached.size(), uncached.size());
    for (size_t k = 0; k < cached.size(); k++) {
        EXPECT_FALSE(uncached[k].empty()) << draws[k];
        EXPECT_EQ(cached[k], uncached[k]) << draws[k];
    }
    std::vector<std::string> roomy = serve(DRAW_CACHE_BYTES, &most);
    EXPECT_EQ(roomy, uncached);
}

namespace {

// One copy of the program's state serving host lines in-process, its
// terminal bytes going into a pipe.
struct server {
    std::unique_ptr<image_table> table = std::make_unique<image_table>();
    std::unique_ptr<draw_cache> cache = std::make_unique<draw_cache>();
    int fds[2] = {-1, -1};
    term_geometry terminal = {.fd = -1, .width = 640, .height = 361};
    command_fields fields = {};
    FILE* replies = tmpfile();

    const program_options* options = &NO_OPTIONS;

    explicit server(size_t limit, const program_options* with = &NO_OPTIONS) : options(with) {
        for (auto& slot : table->slots) image_init(&slot);
        cache->limit = limit;
        EXPECT_EQ(pipe(fds), 0);
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);  // room for a draw of noise
        terminal.fd = fds[1];
    }
    ~server() {
        draw_cache_clear(cache.get());
        disk_cache_close(&cache->disk);
        for (auto& slot : table->slots) image_free_frames(&slot);
        fclose(replies);
        close(fds[0]);
        close(fds[1]);
    }
    // Serves `line`; returns what it wrote to the terminal.
    std::string serve(const std::string& line) {
        std::string copy = line;
        handle_command_line(copy.data(), &fields, &terminal, table.get(), cache.get(), options,
                            replies);
        EXPECT_LE(cache->bytes, cache->limit);
        return read_all(fds[0]);
    }
    std::string all_replies() {
        std::string text(static_cast<size_t>(ftell(replies)), '\0');
        rewind(replies);
        text.resize(fread(text.data(), 1, text.size(), replies));
        return text;
    }
};

// Our own rendering keeps a window's colours exactly unless choosing them
// anew saves a quarter of a long stream: flat blocks of 200 colours come back
// exact, and so do a short ramp of 256 greys and the frames of an animation,
// while a tall ramp (a colour selection per grey in every band) is drawn in
// fewer greys, dithered, within a few levels, in fewer bytes than its exact
// stream.
TEST(OurRendering, KeepsExactColoursWhileTheyAreCheaper) {
    temp_dir dir;
    bytes blocks(640 * 360 * 3), ramp(256 * 360 * 3);
    uint32_t seed = 7;
    uint8_t colours[200 * 3];  // at random
    for (auto& v : colours) v = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
    for (int k = 0; k < 640 * 360; k++) {
        int block = ((k / 640 / 8) * 80 + (k % 640) / 8) % 200;  // 8x8 blocks
        memcpy(&blocks[k * 3], &colours[block * 3], 3);
    }
    for (int k = 0; k < 256 * 360; k++) memset(&ramp[k * 3], k % 256, 3);
    write_png(dir.file("blocks.png"), 640, 360, PNG_COLOR_TYPE_RGB, 8, blocks);
    write_png(dir.file("ramp.png"), 256, 360, PNG_COLOR_TYPE_RGB, 8, ramp);
    write_png(dir.file("short-ramp.png"), 256, 48, PNG_COLOR_TYPE_RGB, 8, ramp);
    // The tall ramp as the frames of an animation.
    bytes greys(256 * 3), columns(256 * 360);
    for (int k = 0; k < 256 * 3; k++) greys[k] = static_cast<uint8_t>(k / 3);
    for (int k = 0; k < 256 * 360; k++) columns[k] = static_cast<uint8_t>(k % 256);
    write_file(dir.file("ramp.gif"), make_gif(256, 360, greys,
                                              {
                                                  {0, 0, 256, 360, columns, 10, 0, -1},
                                                  {0, 0, 256, 360, columns, 10, 0, -1}
    }));
    program_options options = {};
    options.new_rendering = true;
    struct exact_case {
        const char* name;
        int width, height;
        const bytes& pixels;
        bool exact;
    };
    const exact_case cases[] = {
        {"blocks.png",     640, 360, blocks, true },
        {"short-ramp.png", 256, 48,  ramp,   true }, // too short a stream to matter
        {"ramp.png",       256, 360, ramp,   false},
        {"ramp.gif",       256, 360, ramp,   true }, // an animation's frames keep up
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server s(DRAW_CACHE_BYTES, &options);
        // Room in the pipe for a whole draw of these sizes.
        if (fcntl(s.fds[1], F_SETPIPE_SZ, 1 << 20) < (1 << 20)) GTEST_SKIP() << "small pipes";
        s.serve(std::string("0;1;0;0;0;0;0;0;0;0;") + dir.file(c.name));
        std::string drawn = s.serve("1;1;0;0;" + std::to_string(c.width) + ";" +
                                    std::to_string(c.height) + ";0;0;0;0;");
        std::string stream = drawn.substr(drawn.find("\033P"));
        decoded_sixel picture;
        ASSERT_TRUE(decode_sixel(stream, &picture));
        ASSERT_EQ(picture.rgb.size(), static_cast<size_t>(c.width) * c.height * 3);
        int worst = 0;
        for (size_t k = 0; k < picture.rgb.size(); k++) {
            // Sixel colours are percentages: within 2 levels is exact.
            worst = std::max(worst, std::abs(picture.rgb[k] - c.pixels[k]));
        }
        // Each colour of the picture has its own entry, or fewer were chosen.
        std::set<std::array<uint8_t, 3>> distinct;
        for (size_t k = 0; k < picture.rgb.size(); k += 3) {
            distinct.insert({c.pixels[k], c.pixels[k + 1], c.pixels[k + 2]});
        }
        size_t entries = 0;  // definitions: '#', the entry, ";2;"
        for (size_t at = stream.find('#'); at != std::string::npos; at = stream.find('#', at + 1)) {
            size_t end = stream.find_first_not_of("0123456789", at + 1);
            entries += stream.compare(end, 3, ";2;") == 0;
        }
        if (c.exact) {
            EXPECT_LE(worst, 2);
            EXPECT_EQ(entries, distinct.size());
            continue;
        }
        EXPECT_LT(entries, distinct.size());
        EXPECT_LE(worst, 8);
        // The exact stream of the same picture, for its length.
        bytes indexes(static_cast<size_t>(c.width) * c.height);
        uint8_t palette[256 * 3];
        for (int k = 0; k < 256; k++) memset(&palette[k * 3], k, 3);
        for (size_t k = 0; k < indexes.size(); k++) indexes[k] = c.pixels[k * 3];
        std::string exact;
        ASSERT_TRUE(sixel_encode(
            indexes.data(), c.width, c.height, palette, 256, -1,
            [](void* out, const char* data, size_t size) {
                static_cast<std::string*>(out)->append(data, size);
            },
            &exact));
        EXPECT_LT(stream.size(), exact.size() * 9 / 10);
    }
}

}  // namespace

// Long random host sessions served side by side without a cache, with a
// small one that must keep letting entries go, and with the default one:
// every line writes the same terminal bytes and replies. The sessions load
// and reload (the same file, a rewritten one, a missing one), query sizes
// into slot 1, use slot numbers out of range, resize the terminal, step
// animations (one with a damaged frame) past their kept frames and draw
// windows that are negative, empty or larger than anything; the last session
// in our own rendering.
TEST(DrawCache, RandomSessionsWriteWhatUncachedDrawsWrite) {
    temp_dir dir;
    uint32_t noise = 11;
    auto random_png = [&](const std::string& name, int width, int height) {
        bytes pixels(static_cast<size_t>(width) * height * 3);
        for (auto& b : pixels) b = static_cast<uint8_t>((noise = noise * 1103515245 + 12345) >> 20);
        write_png(dir.file(name), width, height, PNG_COLOR_TYPE_RGB, 8, pixels);
    };
    random_png("a.png", 120, 90);
    random_png("b.png", 33, 70);
    random_png("swap.png", 50, 50);
    const bytes palette = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
    std::vector<gif_frame_spec> frames;
    for (int i = 0; i < 5; i++) {
        frames.push_back({i * 3, i * 2, 20, 14, bytes(20 * 14, static_cast<uint8_t>(i % 4)), 1, 0});
    }
    write_file(dir.file("anim.gif"), make_gif(40, 30, palette, frames));
    bytes damaged = make_gif(40, 30, palette, frames);
    size_t at = make_gif(40, 30, palette, {frames[0], frames[1]}).size() - 1;
    while (damaged[at] != 0x2C) at++;
    damaged[at + 12] = 0xFF;  // frame 2 stops early
    write_file(dir.file("damaged.gif"), damaged);
    const std::vector<std::string> files = {"a.png",    "b.png",       "swap.png",
                                            "anim.gif", "damaged.gif", "missing.png"};
    // Repeats make the common values likelier than the odd ones.
    const int slots[] = {-3, 0, 1, 1, 2, 2, 3, 3, 1024, 2000};
    const int positions[] = {-20, 0, 0, 8, 8, 40, 300, 630, 700};
    const int boxes[] = {-5, 0, 1, 20, 60, 60, 120, 120, 5000, 5000};
    const int offsets[] = {-30, -1, 0, 0, 0, 0, 10, 10, 50, 9999};
    const int spans[] = {-10, 0, 0, 0, 0, 1, 30, 30, 200};
    const int terminals[][2] = {
        {640,  361 },
        {200,  100 },
        {64,   40  },
        {1280, 1001}
    };

    stderr_capture log;  // a log file, so that keeping a decode can be told apart
    program_options ours = {};
    ours.new_rendering = true;
    for (uint32_t seed : {1u, 2u, 3u, 4u}) {
        // The last session in our own rendering.
        const program_options* options = seed == 4 ? &ours : &NO_OPTIONS;
        SCOPED_TRACE(seed);
        server uncached(0, options), small(24 << 10, options), roomy(DRAW_CACHE_BYTES, options);
        server* servers[] = {&uncached, &small, &roomy};
        int drawn = 0;
        uint32_t state = seed;
        auto pick = [&](size_t n) {
            state = state * 1664525 + 1013904223;
            return static_cast<size_t>(state >> 8) % n;
        };
        auto any = [&](const auto& table) { return table[pick(std::size(table))]; };
        for (int step = 0; step < 800; step++) {
            std::string line;
            size_t action = pick(20);
            if (action == 0) {
                auto size = any(terminals);
                for (server* s : servers) {
                    s->terminal.width = size[0];
                    s->terminal.height = size[1];
                }
                continue;
            } else if (action == 1) {
                // Another picture under the same name, with a time of its own.
                random_png("swap.png", 50 + static_cast<int>(pick(30)), 50);
                const timespec times[2] = {
                    {step, 0},
                    {step, 0}
                };
                utimensat(AT_FDCWD, dir.file("swap.png").c_str(), times, 0);
                continue;
            } else if (action <= 4) {
                // One pick a statement: the order of a sum's operands is the
                // compiler's choice, and every compiler must see one session.
                int slot = any(slots);
                line = "0;" + std::to_string(slot) + ";0;0;0;0;0;0;0;0;" +
                       dir.file(files[pick(files.size())]);
            } else if (action == 5) {
                line = "5;" + dir.file(files[pick(files.size())]);
            } else if (action <= 8) {
                line = "6";
            } else {
                // Most draws come after a 6, as a host that redraws sends them.
                if (pick(4) != 0) {
                    for (server* s : servers) s->serve("6");
                }
                line = "1;" + std::to_string(any(slots));
                for (int n : {any(positions), any(positions), any(boxes), any(boxes), any(offsets),
                              any(offsets), any(spans), any(spans)}) {
                    line += ";" + std::to_string(n);
                }
                line += ";";
            }
            SCOPED_TRACE(line);
            std::string expected = uncached.serve(line);
            drawn += !expected.empty();
            EXPECT_EQ(small.serve(line), expected);
            EXPECT_EQ(roomy.serve(line), expected);
        }
        EXPECT_GT(drawn, 25);  // enough draws reach the terminal to use the cache
        EXPECT_GT(small.cache->bytes, 0u);
        EXPECT_EQ(small.all_replies(), uncached.all_replies());
        EXPECT_EQ(roomy.all_replies(), uncached.all_replies());
    }
}

// A picture reduced to a small part of its size is kept fitted on disk: a new
// process that draws another window of the same box (the terminal changed
// size, say) reads it back instead of decoding the file, and writes what a
// process without any cache writes.
TEST(DiskCache, AnotherWindowOfTheSameBoxSkipsTheDecode) {
    temp_dir dir, home;
    const char* saved = getenv("XDG_CACHE_HOME");
    std::string saved_value = saved ? saved : "";
    setenv("XDG_CACHE_HOME", home.path.c_str(), 1);
    // Smooth, so that a draw's bytes fit the pipe standing in for the terminal.
    bytes pixels(640 * 480 * 3);
    for (int k = 0; k < 640 * 480; k++) {
        int x = k % 640, y = k / 640;
        pixels[k * 3] = static_cast<uint8_t>(x * 255 / 639);
        pixels[k * 3 + 1] = static_cast<uint8_t>(y * 255 / 479);
        pixels[k * 3 + 2] = static_cast<uint8_t>((x + y) % 256);
    }
    std::string pic = dir.file("big.png");
    write_png(pic, 640, 480, PNG_COLOR_TYPE_RGB, 8, pixels);
    program_options options = {};
    options.new_rendering = true;
    const std::string load = "0;1;0;0;0;0;0;0;0;0;" + pic;
    const std::string window = "1;1;0;0;160;120;20;10;100;80;";
    {
        server first(DRAW_CACHE_BYTES, &options);
        ASSERT_TRUE(disk_cache_open(&first.cache->disk, DISK_CACHE_BYTES));
        first.serve(load);
        EXPECT_FALSE(first.serve("1;1;0;0;160;120;0;0;0;0;").empty());
    }
    server second(DRAW_CACHE_BYTES, &options);
    ASSERT_TRUE(disk_cache_open(&second.cache->disk, DISK_CACHE_BYTES));
    second.serve(load);
    ASSERT_TRUE(second.table->slots[0].deferred);  // its shape came from the disk
    std::string drawn = second.serve(window);
    EXPECT_TRUE(second.table->slots[0].deferred);  // and its pixels too: never decoded
    server plain(DRAW_CACHE_BYTES, &options);
    plain.serve(load);
    EXPECT_EQ(drawn, plain.serve(window));
    EXPECT_NE(drawn.find("\033P"), std::string::npos);
    if (saved) {
        setenv("XDG_CACHE_HOME", saved_value.c_str(), 1);
    } else {
        unsetenv("XDG_CACHE_HOME");
    }
}

// Our own rendering applies a colour profile to what the draw makes of the
// frame, not to the frame: a red picture whose profile swaps red and blue is
// drawn blue reduced, at its own size and enlarged, while its frame stays as
// stored.
TEST(ColourProfiles, OurRenderingConvertsAfterTheFit) {
    temp_dir dir;
    bytes red(40 * 20 * 3);
    for (size_t k = 0; k < red.size(); k += 3) red[k] = 255;
    write_png(dir.file("red.png"), 40, 20, PNG_COLOR_TYPE_RGB, 8, red);
    std::string pic = dir.file("p.png");
    write_file(pic, with_png_chunk(read_file(dir.file("red.png")), "iCCP",
                                   png_iccp_payload(swapped_primaries_profile())));
    program_options options = {};
    options.new_rendering = true;
    options.enlarge = true;
    server s(DRAW_CACHE_BYTES, &options);
    s.serve("0;1;0;0;0;0;0;0;0;0;" + pic);
    const image& slot = s.table->slots[0];
    for (const char* box : {"20;10", "40;20", "80;40"}) {
        SCOPED_TRACE(box);
        s.serve("6");
        std::string drawn = s.serve(std::string("1;1;0;0;") + box + ";0;0;0;0;");
        decoded_sixel picture;
        ASSERT_TRUE(decode_sixel(drawn.substr(drawn.find("\033P")), &picture));
        ASSERT_FALSE(picture.rgb.empty());
        const uint8_t* p = &picture.rgb[0];
        EXPECT_LT(p[0], 60);   // no longer red...
        EXPECT_GT(p[2], 200);  // ...but blue
        ASSERT_NE(slot.frame, nullptr);
        EXPECT_EQ(slot.frame[0], 255);  // the frame as stored
        EXPECT_EQ(slot.frame[2], 0);
    }
}
