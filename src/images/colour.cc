// Embedded ICC profiles, converted to sRGB with Little CMS 2 at load, as a
// browser shows them. A picture without a profile, or with one that is sRGB
// already, keeps its bytes exactly: no transform is made for it.
#include <lcms2.h>
#include <lcms2_plugin.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "control/control.h"
#include "images/image.h"

namespace {

// A profile may describe a conversion that costs far more than it weighs: a
// multi-process element tag lists its stages by offset, so a few hundred
// bytes can name one lookup table thousands of times, and Little CMS copies
// and runs every stage (seconds and gigabytes for a 2 KB file). Real
// pictures' profiles are matrices and curves, or at most a few lookup tables;
// these limits leave them all alone.
constexpr uint32_t ICC_MAX_TAGS = 100;              // real profiles have at most a few dozen
constexpr uint64_t ICC_MAX_CLUT_ENTRIES = 1 << 22;  // 33^4 x 3 print tables fit
// What Little CMS may allocate for one profile and its transform, the
// profile's own copy included; past it, it is refused like a broken one.
// Profiles of up to about 5 MB fit; an 8 MB lookup table alone needs more.
constexpr size_t ICC_WORK_BYTES = size_t{24} << 20;

uint32_t big_endian(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

constexpr uint32_t signature(const char (&text)[5]) {
    return uint32_t(uint8_t(text[0])) << 24 | uint32_t(uint8_t(text[1])) << 16 |
           uint32_t(uint8_t(text[2])) << 8 | uint8_t(text[3]);
}

// The entries of a lookup table tag's grid (inputs and grid points from its
// header), or 0 for a tag without one. Offsets outside the profile count as
// none: Little CMS refuses those tags itself.
uint64_t clut_entries(const uint8_t* icc, uint32_t offset, uint32_t length) {
    const uint8_t* tag = icc + offset;
    if (length < 12) return 0;
    uint32_t type = big_endian(tag);
    uint32_t inputs = tag[8], outputs = tag[9];
    uint64_t entries = outputs;
    if (type == signature("mft1") || type == signature("mft2")) {
        for (uint32_t i = 0; i < inputs && entries <= ICC_MAX_CLUT_ENTRIES; i++) entries *= tag[10];
        return entries;
    }
    if (type != signature("mAB ") && type != signature("mBA ")) return 0;
    if (length < 32) return 0;
    uint32_t at = big_endian(tag + 24);
    if (at == 0 || at > length || length - at < 16 || inputs > 16) return 0;
    for (uint32_t i = 0; i < inputs && entries <= ICC_MAX_CLUT_ENTRIES; i++) entries *= tag[at + i];
    return entries;
}

// Whether the profile's tag table stays within what a picture's profile
// needs: a class a picture can carry, few tags, no multi-process elements,
// lookup tables of a sane grid. Logs the warning when not.
bool bounded_profile(const uint8_t* icc, size_t size) {
    if (size < 132) return true;  // Little CMS refuses it as broken
    uint32_t device_class = big_endian(icc + 12);
    bool picture_class = device_class == signature("scnr") || device_class == signature("mntr") ||
                         device_class == signature("prtr") || device_class == signature("spac");
    uint32_t tags = big_endian(icc + 128);
    bool bounded = picture_class && tags <= ICC_MAX_TAGS && size - 132 >= uint64_t{tags} * 12;
    for (uint32_t i = 0; bounded && i < tags; i++) {
        const uint8_t* entry = icc + 132 + i * 12;
        uint32_t offset = big_endian(entry + 4), length = big_endian(entry + 8);
        if (offset > size || size - offset < length || length < 4) continue;
        uint32_t type = big_endian(icc + offset);
        bounded =
            type != signature("mpet") && clut_entries(icc, offset, length) <= ICC_MAX_CLUT_ENTRIES;
    }
    if (!bounded) {
        log_message(LOG_WARN, "lcms2: %s\n", "the colour profile is too complex: ignored");
    }
    return bounded;
}

// Little CMS's allocations for one profile, counted against ICC_WORK_BYTES.
// Each block carries its size in front of it, so that a free can count it
// back. The context's own record is allocated before the context can tell
// its budget (the budget is then null): such blocks are not counted.
struct icc_budget {
    size_t used;
};

constexpr size_t BLOCK_HEADER = 16;  // keeps the blocks 16-byte aligned

icc_budget* budget_of(cmsContext context) {
    return static_cast<icc_budget*>(cmsGetContextUserData(context));
}

void* budget_malloc(cmsContext context, cmsUInt32Number size) {
    icc_budget* budget = budget_of(context);
    if (budget && size > ICC_WORK_BYTES - budget->used) return nullptr;
    auto* block = static_cast<uint8_t*>(malloc(BLOCK_HEADER + size_t{size}));
    if (!block) return nullptr;
    memcpy(block, &size, sizeof size);
    if (budget) budget->used += size;
    return block + BLOCK_HEADER;
}

void budget_free(cmsContext context, void* pointer) {
    if (!pointer) return;
    uint8_t* block = static_cast<uint8_t*>(pointer) - BLOCK_HEADER;
    cmsUInt32Number size = 0;
    memcpy(&size, block, sizeof size);
    icc_budget* budget = budget_of(context);
    if (budget) budget->used -= size < budget->used ? size : budget->used;
    free(block);
}

void* budget_realloc(cmsContext context, void* pointer, cmsUInt32Number size) {
    void* grown = budget_malloc(context, size);
    if (!grown || !pointer) return grown;
    cmsUInt32Number old = 0;
    memcpy(&old, static_cast<uint8_t*>(pointer) - BLOCK_HEADER, sizeof old);
    memcpy(grown, pointer, old < size ? old : size);
    budget_free(context, pointer);
    return grown;
}

const cmsPluginMemHandler BUDGET_PLUGIN = {
    {cmsPluginMagicNumber, LCMS_VERSION, cmsPluginMemHandlerSig, nullptr},
    budget_malloc,
    budget_free,
    budget_realloc,
    nullptr,
    nullptr,
    nullptr,
};

// Little CMS reports a broken profile through this handler; the warning the
// caller logs says the same in one line, so its own messages are dropped.
void quiet_errors(cmsContext, cmsUInt32Number, const char*) {}

// Whether `profile` is an RGB matrix-shaper profile with sRGB's colorants and
// tone curves (to 1/1000): such a profile changes no pixel worth a transform.
bool is_srgb(cmsHPROFILE profile) {
    if (cmsGetColorSpace(profile) != cmsSigRgbData || !cmsIsMatrixShaper(profile)) return false;
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    if (!srgb) return false;
    bool same = true;
    const cmsTagSignature colorants[] = {cmsSigRedColorantTag, cmsSigGreenColorantTag,
                                         cmsSigBlueColorantTag};
    const cmsTagSignature curves[] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
    for (int c = 0; c < 3 && same; c++) {
        auto* a = static_cast<const cmsCIEXYZ*>(cmsReadTag(profile, colorants[c]));
        auto* b = static_cast<const cmsCIEXYZ*>(cmsReadTag(srgb, colorants[c]));
        auto* ta = static_cast<const cmsToneCurve*>(cmsReadTag(profile, curves[c]));
        auto* tb = static_cast<const cmsToneCurve*>(cmsReadTag(srgb, curves[c]));
        if (!a || !b || !ta || !tb) {
            same = false;
            break;
        }
        same = fabs(a->X - b->X) < 1e-3 && fabs(a->Y - b->Y) < 1e-3 && fabs(a->Z - b->Z) < 1e-3;
        for (int k = 0; k <= 16 && same; k++) {
            float v = static_cast<float>(k) / 16;
            same = fabsf(cmsEvalToneCurveFloat(ta, v) - cmsEvalToneCurveFloat(tb, v)) < 1e-3f;
        }
    }
    cmsCloseProfile(srgb);
    return same;
}

cmsUInt32Number lcms_format(icc_layout layout) {
    switch (layout) {
        case ICC_GREY:
            return TYPE_GRAY_8;
        case ICC_RGB:
            return TYPE_RGB_8;
        case ICC_RGBA:
            return TYPE_RGBA_8;
        case ICC_CMYK:
            return TYPE_CMYK_8;
        case ICC_CMYK_INVERTED:
            return TYPE_CMYK_8_REV;
    }
    return TYPE_RGB_8;
}

cmsColorSpaceSignature space_of(icc_layout layout) {
    return layout == ICC_GREY                                  ? cmsSigGrayData
           : layout == ICC_CMYK || layout == ICC_CMYK_INVERTED ? cmsSigCmykData
                                                               : cmsSigRgbData;
}

}  // namespace

icc_transform icc_transform_create(const uint8_t* icc, size_t size, icc_layout layout,
                                   bool* warned) {
    if (!icc || size == 0) return nullptr;
    if (size > MAX_ICC_PROFILE_BYTES) {
        log_message(LOG_WARN, "lcms2: %s\n", "the colour profile is too large: ignored");
        if (warned) *warned = true;
        return nullptr;
    }
    if (!bounded_profile(icc, size)) {
        if (warned) *warned = true;
        return nullptr;
    }
    auto* budget = static_cast<icc_budget*>(calloc_or_log(1, sizeof(icc_budget)));
    if (!budget) return nullptr;
    // The plug-in is only read; the call takes a non-const pointer.
    cmsContext context = cmsCreateContext(const_cast<cmsPluginMemHandler*>(&BUDGET_PLUGIN), budget);
    if (!context) {
        free(budget);
        return nullptr;
    }
    cmsSetLogErrorHandlerTHR(context, quiet_errors);
    cmsHPROFILE profile =
        cmsOpenProfileFromMemTHR(context, icc, static_cast<cmsUInt32Number>(size));
    cmsHPROFILE srgb = profile ? cmsCreate_sRGBProfileTHR(context) : nullptr;
    cmsHTRANSFORM transform = nullptr;
    bool fits = profile && srgb && cmsGetColorSpace(profile) == space_of(layout);
    bool rgb = layout == ICC_RGB || layout == ICC_RGBA;
    bool srgb_already = fits && rgb && is_srgb(profile);
    if (fits && !srgb_already) {
        cmsUInt32Number out = layout == ICC_RGBA ? TYPE_RGBA_8 : TYPE_RGB_8;
        cmsUInt32Number flags = layout == ICC_RGBA ? cmsFLAGS_COPY_ALPHA : 0;
        transform = cmsCreateTransformTHR(context, profile, lcms_format(layout), srgb, out,
                                          INTENT_PERCEPTUAL, flags);
    }
    if (profile && srgb && !fits) {
        log_message(LOG_WARN, "lcms2: %s\n",
                    "the colour profile does not fit the picture: ignored");
        if (warned) *warned = true;
    } else if (!profile || (fits && !srgb_already && !transform)) {
        log_message(LOG_WARN, "lcms2: %s\n", "the colour profile is broken: ignored");
        if (warned) *warned = true;
    }
    if (srgb) cmsCloseProfile(srgb);
    if (profile) cmsCloseProfile(profile);
    // The transform keeps what it needs of the context; a null one frees it here.
    if (!transform) {
        cmsDeleteContext(context);
        free(budget);
    }
    return transform;
}

void icc_transform_rows(icc_transform transform, const uint8_t* in, uint8_t* out, size_t pixels) {
    cmsDoTransform(static_cast<cmsHTRANSFORM>(transform), in, out,
                   static_cast<cmsUInt32Number>(pixels));
}

void icc_transform_free(icc_transform transform) {
    if (!transform) return;
    cmsContext context = cmsGetTransformContextID(static_cast<cmsHTRANSFORM>(transform));
    icc_budget* budget = budget_of(context);
    cmsDeleteTransform(static_cast<cmsHTRANSFORM>(transform));
    // The context's blocks are counted in the budget until it is gone.
    cmsDeleteContext(context);
    free(budget);
}

namespace {

// Converts width x height pixels of `channels` bytes in place; `grey` when
// the samples are grey, held as R,G,B (the transform takes one sample).
void convert_pixels(icc_transform transform, bool grey, int32_t channels, uint8_t* pixels,
                    int32_t width, int32_t height) {
    size_t columns = static_cast<size_t>(width);
    size_t stride = columns * static_cast<size_t>(channels);
    uint8_t* row =
        grey ? static_cast<uint8_t*>(calloc_or_log(columns > 0 ? columns : 1, 1)) : nullptr;
    for (int32_t y = 0; y < height && (row || !grey); y++) {
        uint8_t* line = pixels + static_cast<size_t>(y) * stride;
        if (grey) {
            // A grey picture is held as R,G,B: its first sample is the grey.
            for (size_t x = 0; x < columns; x++) row[x] = line[x * channels];
            icc_transform_rows(transform, row, line, columns);
        } else {
            icc_transform_rows(transform, line, line, columns);
        }
    }
    free(row);
}

}  // namespace

void apply_icc_profile(image* img, const uint8_t* icc, size_t size, bool grey) {
    if (!img->frame || !icc || size == 0 || img->channels < 3) return;
    icc_layout layout = grey ? ICC_GREY : img->channels == 4 ? ICC_RGBA : ICC_RGB;
    icc_transform transform = icc_transform_create(icc, size, layout, &img->warned);
    if (!transform) return;
    if (img->for_our_rendering) {
        icc_transform_free(img->profile);
        img->profile = transform;
        img->profile_grey = grey;
        return;
    }
    convert_pixels(transform, grey, img->channels, img->frame, img->width, img->height);
    icc_transform_free(transform);
}

void image_convert_pixels(const image* img, uint8_t* pixels, int32_t width, int32_t height) {
    if (img->profile) {
        convert_pixels(img->profile, img->profile_grey, img->channels, pixels, width, height);
    }
}
