// Scores what a program drew against a reference picture: the last sixel
// picture in a terminal capture, decoded (unpainted pixels show the white
// background), against a PNG of the same size. Prints PSNR (dB), SSIM and
// the mean CIEDE2000 difference over the pictures' common area, then the
// sixel picture's size.
//
//   score REFERENCE.png CAPTURE [SHOWN.png]
// SHOWN.png, when given, gets the decoded picture on white, to look at.
#include <math.h>
#include <png.h>
#include <stdio.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/sixel_decode.h"

namespace {

// Pixels are packed row after row, three bytes each, with no padding, so pixel (x, y) starts at (y
// * width + x) * 3.
struct picture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
};

// Reads through libpng's simplified API and asks for 8-bit R,G,B whatever the file stores. False
// when the header or the pixels cannot be read.
bool read_png(const char* path, picture* out) {
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path)) return false;
    image.format = PNG_FORMAT_RGB;
    out->width = static_cast<int>(image.width);
    out->height = static_cast<int>(image.height);
    // The buffer is sized only after the format is set, so it holds three bytes a pixel. The
    // stride of 0 passed below means the rows are packed tightly.
    out->rgb.resize(PNG_IMAGE_SIZE(image));
    return png_image_finish_read(&image, nullptr, out->rgb.data(), 0, nullptr) != 0;
}

// Undoes the sRGB curve, mapping 0..255 to linear 0..1. For example, 10 gives 0.0392, which is
// under 0.04045, so the result is 0.0392 / 12.92 = 0.0030.
double linear(double v) {
    v /= 255;
    return v <= 0.04045 ? v / 12.92 : pow((v + 0.055) / 1.055, 2.4);
}

// sRGB to CIE L*a*b* (D65).
void lab(const uint8_t* rgb, double* out) {
    // White (255,255,255) gives linear 1 in each channel, and X, Y and Z near 1 after the division
    // by the D65 white. So L* = 100, and a* and b* are near 0.
    double r = linear(rgb[0]), g = linear(rgb[1]), b = linear(rgb[2]);
    double x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047;
    double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    double z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883;
    auto f = [](double t) { return t > 216.0 / 24389 ? cbrt(t) : (24389.0 / 27 * t + 16) / 116; };
    out[0] = 116 * f(y) - 16;
    out[1] = 500 * (f(x) - f(y));
    out[2] = 200 * (f(y) - f(z));
}

// CIEDE2000 (Sharma, Wu and Dalal's formulation).
double ciede2000(const double* p, const double* q) {
    const double pi = 3.14159265358979323846;
    double c1 = hypot(p[1], p[2]), c2 = hypot(q[1], q[2]);
    double mean_c = (c1 + c2) / 2;
    // Chroma correction: a mean chroma of 0 gives g = 0.5, which stretches a*; a large chroma
    // drives g toward 0.
    double g = 0.5 * (1 - sqrt(pow(mean_c, 7) / (pow(mean_c, 7) + pow(25.0, 7))));
    double a1 = (1 + g) * p[1], a2 = (1 + g) * q[1];
    double c1p = hypot(a1, p[2]), c2p = hypot(a2, q[2]);
    auto hue = [&](double b, double a) {
        if (a == 0 && b == 0) return 0.0;
        double h = atan2(b, a) * 180 / pi;
        return h < 0 ? h + 360 : h;
    };
    double h1 = hue(p[2], a1), h2 = hue(q[2], a2);
    double dl = q[0] - p[0], dc = c2p - c1p;
    double dh = 0;
    // The hue difference counts only when both chromas are nonzero, and it is wrapped into
    // -180..180. For example, h1 = 350 and h2 = 10 give -340, then 20.
    if (c1p * c2p != 0) {
        dh = h2 - h1;
        if (dh > 180) dh -= 360;
        if (dh < -180) dh += 360;
    }
    double dhh = 2 * sqrt(c1p * c2p) * sin(dh * pi / 360);
    double ml = (p[0] + q[0]) / 2, mc = (c1p + c2p) / 2;
    double mh = h1 + h2;
    if (c1p * c2p != 0) {
        // Mean hue across the 0/360 seam: 350 and 10 differ by 340 and sum to 360, which becomes
        // 0, halved 0. With a zero chroma the sum stays unhalved.
        if (fabs(h1 - h2) > 180) mh += mh < 360 ? 360 : -360;
        mh /= 2;
    }
    double t = 1 - 0.17 * cos((mh - 30) * pi / 180) + 0.24 * cos(2 * mh * pi / 180) +
               0.32 * cos((3 * mh + 6) * pi / 180) - 0.20 * cos((4 * mh - 63) * pi / 180);
    double sl = 1 + 0.015 * (ml - 50) * (ml - 50) / sqrt(20 + (ml - 50) * (ml - 50));
    double sc = 1 + 0.045 * mc, sh = 1 + 0.015 * mc * t;
    // The rotation term is near zero away from hues around 275 degrees; there it couples the
    // chroma and hue differences.
    double rt = -2 * sqrt(pow(mc, 7) / (pow(mc, 7) + pow(25.0, 7))) *
                sin(60 * exp(-pow((mh - 275) / 25, 2)) * pi / 180);
    return sqrt(pow(dl / sl, 2) + pow(dc / sc, 2) + pow(dhh / sh, 2) + rt * (dc / sc) * (dhh / sh));
}

double luma(const uint8_t* rgb) {
    return 0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2];
}

}  // namespace

// Exit status is 2 for wrong arguments and 1 for an unreadable reference. Otherwise it is 0,
// including when no sixel picture was found or decoded.
int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: score REFERENCE.png CAPTURE [SHOWN.png]\n");
        return 2;
    }
    picture ref;
    if (!read_png(argv[1], &ref)) {
        fprintf(stderr, "score: cannot read %s\n", argv[1]);
        return 1;
    }
    std::ifstream file(argv[2], std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    decoded_sixel shown;
    std::string last;
    // Only the last sixel picture in the capture is scored; each later one overwrites the one
    // before.
    for (const auto& event : split_tty_output(bytes.str())) {
        if (event.is_sixel) last = event.data;
    }
    if (last.empty() || !decode_sixel(last, &shown)) {
        printf("nan nan nan 0 0\n");
        return 0;
    }
    // Both pictures are aligned at their top left and cut to their common area. An 800x504 capture
    // against an 800x500 reference compares 800x500.
    int w = std::min(ref.width, shown.width), h = std::min(ref.height, shown.height);
    std::vector<uint8_t> got(static_cast<size_t>(w) * h * 3), want(got.size());
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            size_t s = static_cast<size_t>(y) * shown.width + x,
                   r = static_cast<size_t>(y) * ref.width + x;
            size_t d = static_cast<size_t>(y) * w + x;
            for (int c = 0; c < 3; c++) {
                got[d * 3 + c] = shown.painted[s] ? shown.rgb[s * 3 + c] : 255;
                want[d * 3 + c] = ref.rgb[r * 3 + c];
            }
        }
    }
    if (argc == 4) {
        png_image image = {};
        image.version = PNG_IMAGE_VERSION;
        image.width = static_cast<png_uint_32>(w);
        image.height = static_cast<png_uint_32>(h);
        image.format = PNG_FORMAT_RGB;
        // The shown picture is written cut to the common area, not at its decoded size.
        png_image_write_to_file(&image, argv[3], 0, got.data(), 0, nullptr);
    }
    double squared = 0, delta = 0;
    for (size_t k = 0; k < got.size(); k++) squared += pow(double(got[k]) - want[k], 2);
    for (size_t k = 0; k < got.size(); k += 3) {
        double a[3], b[3];
        lab(&got[k], a);
        lab(&want[k], b);
        delta += ciede2000(a, b);
    }
    double mse = squared / got.size();
    // The MSE is taken over every sample, three per pixel. Identical pictures give 99 instead of
    // infinity; an MSE of 1 gives 10 log10(65025) = 48.13 dB.
    double psnr = mse > 0 ? 10 * log10(255.0 * 255 / mse) : 99;
    // SSIM of luma over 8x8 windows, 4 pixels apart.
    const double c1 = pow(0.01 * 255, 2), c2 = pow(0.03 * 255, 2);
    double ssim = 0;
    int windows = 0;
    // Windows start every 4 pixels and overlap, so an 800-wide picture has 199 windows per row. A
    // side under 8 pixels gives no window, and SSIM is then printed as 1.
    for (int y = 0; y + 8 <= h; y += 4) {
        for (int x = 0; x + 8 <= w; x += 4) {
            double ma = 0, mb = 0, va = 0, vb = 0, cov = 0;
            for (int j = 0; j < 8; j++) {
                for (int i = 0; i < 8; i++) {
                    size_t k = (static_cast<size_t>(y + j) * w + x + i) * 3;
                    ma += luma(&got[k]);
                    mb += luma(&want[k]);
                }
            }
            ma /= 64;
            mb /= 64;
            for (int j = 0; j < 8; j++) {
                for (int i = 0; i < 8; i++) {
                    size_t k = (static_cast<size_t>(y + j) * w + x + i) * 3;
                    double a = luma(&got[k]) - ma, b = luma(&want[k]) - mb;
                    va += a * a;
                    vb += b * b;
                    cov += a * b;
                }
            }
            // Sample variances and covariance, each divided by n - 1 = 63.
            va /= 63;
            vb /= 63;
            cov /= 63;
            ssim +=
                (2 * ma * mb + c1) * (2 * cov + c2) / ((ma * ma + mb * mb + c1) * (va + vb + c2));
            windows++;
        }
    }
    // The last two numbers are the decoded sixel's own size, not the size of the common area.
    printf("%.2f %.4f %.3f %d %d\n", psnr, windows ? ssim / windows : 1.0, delta / (got.size() / 3),
           shown.width, shown.height);
    return 0;
}
