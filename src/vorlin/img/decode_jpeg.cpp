// JPEG through libjpeg-turbo. Errors (and the warnings that mean image data is missing or corrupt)
// leave by longjmp to a jump point set in a small function that holds no C++ object with a
// destructor; the pixel buffers belong to the caller's frame and come in as plain pointers.

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <string>

// jpeglib.h needs size_t and FILE declared first, and jerror.h needs jpeglib.h's configuration.
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "vorlin/img/decode.hpp"

namespace vorlin::img {
namespace {

// Progressive files can hold any number of scans; each makes the decoder pass over the whole
// coefficient buffer, so a small file could keep it busy for minutes.
constexpr int kMaxScans = 500;

struct JpegContext {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    jpeg_progress_mgr progress;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX + 16] = {};
};

JpegContext* ContextOf(j_common_ptr cinfo) {
    return static_cast<JpegContext*>(cinfo->client_data);
}

[[noreturn]] void Fail(j_common_ptr cinfo) {
    JpegContext* ctx = ContextOf(cinfo);
    char text[JMSG_LENGTH_MAX] = {};
    (*cinfo->err->format_message)(cinfo, text);
    std::snprintf(ctx->message, sizeof ctx->message, "jpeg: %s", text);
    std::longjmp(ctx->jump, 1);
}

extern "C" void JpegOnError(j_common_ptr cinfo) {
    Fail(cinfo);
}

// Warnings that the decoder papers over with made-up data: the image would be partly grey.
extern "C" void JpegOnMessage(j_common_ptr cinfo, int level) {
    if (level >= 0) return;
    switch (cinfo->err->msg_code) {
        case JWRN_JPEG_EOF:
        case JWRN_HIT_MARKER:
        case JWRN_MUST_RESYNC:
        case JWRN_HUFF_BAD_CODE:
#if JPEG_LIB_VERSION >= 70 || defined(D_ARITH_CODING_SUPPORTED)
        case JWRN_ARITH_BAD_CODE:
#endif
            Fail(cinfo);
        default:
            break;
    }
}

extern "C" void JpegOnOutput(j_common_ptr) {}

extern "C" void JpegOnProgress(j_common_ptr cinfo) {
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->input_scan_number > kMaxScans) {
        JpegContext* ctx = ContextOf(cinfo);
        std::snprintf(ctx->message, sizeof ctx->message, "jpeg: too many scans");
        std::longjmp(ctx->jump, 1);
    }
}

enum class JpegMode { YCbCrRaw, YCbCr444, Gray, RGB, CMYK };

bool Create(JpegContext* ctx) {
    if (setjmp(ctx->jump)) return false;
    jpeg_create_decompress(&ctx->cinfo);
    return true;
}

struct JpegHeader {
    uint32_t width = 0, height = 0;
    JpegMode mode = JpegMode::Gray;
    Subsampling ratio = Subsampling::k444;
    bool invertCMYK = false;
    // Raw planes: samples per row and rows, per component.
    size_t stride[3] = {};
    size_t rows[3] = {};
    int vSamp[3] = {};
    int maxV = 1;
    // The decoder's whole-image coefficient buffers (files of several scans), in bytes.
    uint64_t coefficientBytes = 0;
};

// What the decode will hold: the pixel buffers of its mode, their row pointers and the
// decoder's own coefficient buffers (at most `memLimit`, which the decoder enforces).
uint64_t DecodeBytes(const JpegHeader& h, uint64_t memLimit) {
    const uint64_t pixels = uint64_t{h.width} * h.height;
    uint64_t out = 0;
    uint64_t rows = h.height;
    switch (h.mode) {
        case JpegMode::YCbCrRaw:
            rows = 0;
            for (int i = 0; i < 3; ++i) {
                out += uint64_t{h.stride[i]} * h.rows[i];
                rows += h.rows[i];
            }
            break;
        case JpegMode::YCbCr444:
            out = pixels * 6;  // read interleaved, then split into planes
            break;
        case JpegMode::Gray:
            out = pixels;
            break;
        case JpegMode::RGB:
        case JpegMode::CMYK:
            out = pixels * 4;
            break;
    }
    return out + rows * sizeof(JSAMPROW) + std::min(h.coefficientBytes, memLimit);
}

bool ReadHeader(JpegContext* ctx, const uint8_t* data, size_t size, long memLimit, JpegHeader* h) {
    if (setjmp(ctx->jump)) return false;
    j_decompress_ptr cinfo = &ctx->cinfo;
    cinfo->mem->max_memory_to_use = memLimit;
    jpeg_mem_src(cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(cinfo, TRUE);
    h->width = cinfo->image_width;
    h->height = cinfo->image_height;
    if (jpeg_has_multiple_scans(cinfo)) {
        for (int i = 0; i < cinfo->num_components; ++i) {
            const jpeg_component_info& c = cinfo->comp_info[i];
            h->coefficientBytes +=
                uint64_t{c.width_in_blocks} * c.height_in_blocks * DCTSIZE2 * sizeof(JCOEF);
        }
    }

    switch (cinfo->jpeg_color_space) {
        case JCS_GRAYSCALE:
            h->mode = JpegMode::Gray;
            cinfo->out_color_space = JCS_GRAYSCALE;
            break;
        case JCS_RGB:
            h->mode = JpegMode::RGB;
            cinfo->out_color_space = JCS_EXT_RGBA;
            break;
        case JCS_CMYK:
        case JCS_YCCK:
            h->mode = JpegMode::CMYK;
            h->invertCMYK = cinfo->saw_Adobe_marker;
            cinfo->out_color_space = JCS_CMYK;
            break;
        case JCS_YCbCr: {
            cinfo->out_color_space = JCS_YCbCr;
            const jpeg_component_info* c = cinfo->comp_info;
            const int hs = c[0].h_samp_factor, vs = c[0].v_samp_factor;
            bool known = cinfo->num_components == 3 && c[1].h_samp_factor == 1 &&
                         c[1].v_samp_factor == 1 && c[2].h_samp_factor == 1 &&
                         c[2].v_samp_factor == 1;
            if (hs == 1 && vs == 1) {
                h->ratio = Subsampling::k444;
            } else if (hs == 2 && vs == 1) {
                h->ratio = Subsampling::k422;
            } else if (hs == 2 && vs == 2) {
                h->ratio = Subsampling::k420;
            } else if (hs == 1 && vs == 2) {
                h->ratio = Subsampling::k440;
            } else if (hs == 4 && vs == 1) {
                h->ratio = Subsampling::k411;
            } else if (hs == 4 && vs == 2) {
                h->ratio = Subsampling::k410;
            } else {
                known = false;
            }
            if (known) {
                h->mode = JpegMode::YCbCrRaw;
                cinfo->raw_data_out = TRUE;
                h->maxV = cinfo->max_v_samp_factor;
                for (int i = 0; i < 3; ++i) {
                    h->stride[i] = size_t{c[i].width_in_blocks} * DCTSIZE;
                    h->vSamp[i] = c[i].v_samp_factor;
                    h->rows[i] = size_t{cinfo->total_iMCU_rows} * c[i].v_samp_factor * DCTSIZE;
                }
            } else {
                h->mode = JpegMode::YCbCr444;
                h->ratio = Subsampling::k444;
                cinfo->do_fancy_upsampling = FALSE;  // plain repetition of chroma samples
            }
            break;
        }
        default:
            std::snprintf(ctx->message, sizeof ctx->message, "jpeg: unsupported color space");
            return false;
    }
    return true;
}

// Reads all scanlines; rows[k] receives output row k.
bool ReadScanlines(JpegContext* ctx, JSAMPROW* rows, uint32_t height) {
    if (setjmp(ctx->jump)) return false;
    j_decompress_ptr cinfo = &ctx->cinfo;
    jpeg_start_decompress(cinfo);
    while (cinfo->output_scanline < height) {
        jpeg_read_scanlines(cinfo, rows + cinfo->output_scanline, height - cinfo->output_scanline);
    }
    return true;
}

// Reads the planes as coded. planeRows[i] holds a pointer to every row of plane i.
bool ReadRaw(JpegContext* ctx, JSAMPROW* const planeRows[3], const int vSamp[3], int maxV) {
    if (setjmp(ctx->jump)) return false;
    j_decompress_ptr cinfo = &ctx->cinfo;
    jpeg_start_decompress(cinfo);
    JSAMPARRAY planes[3];
    for (JDIMENSION imcu = 0; cinfo->output_scanline < cinfo->output_height; ++imcu) {
        for (int i = 0; i < 3; ++i) planes[i] = planeRows[i] + size_t{imcu} * vSamp[i] * DCTSIZE;
        if (jpeg_read_raw_data(cinfo, planes, maxV * DCTSIZE) == 0) {
            std::snprintf(ctx->message, sizeof ctx->message, "jpeg: no data");
            return false;
        }
    }
    return true;
}

struct JpegGuard {
    JpegContext* ctx;
    ~JpegGuard() { jpeg_destroy_decompress(&ctx->cinfo); }
};

std::vector<JSAMPROW> RowPointers(uint8_t* base, size_t stride, size_t rows) {
    std::vector<JSAMPROW> out(rows);
    for (size_t k = 0; k < rows; ++k) out[k] = base + k * stride;
    return out;
}

using Pixels = decltype(Raster::pixels);

// The planes as coded, chroma at its own resolution.
bool ReadYCbCrRaw(JpegContext* ctx, const JpegHeader& h, Pixels* out) {
    YCbCrPixels p;
    p.ratio = h.ratio;
    p.yStride = h.stride[0];
    p.cStride = h.stride[1];
    p.y.resize(h.stride[0] * h.rows[0]);
    p.cb.resize(h.stride[1] * h.rows[1]);
    p.cr.resize(h.stride[2] * h.rows[2]);
    std::vector<JSAMPROW> rows[3] = {RowPointers(p.y.data(), h.stride[0], h.rows[0]),
                                     RowPointers(p.cb.data(), h.stride[1], h.rows[1]),
                                     RowPointers(p.cr.data(), h.stride[2], h.rows[2])};
    JSAMPROW* const planeRows[3] = {rows[0].data(), rows[1].data(), rows[2].data()};
    if (!ReadRaw(ctx, planeRows, h.vSamp, h.maxV)) return false;
    *out = std::move(p);
    return true;
}

// Full-resolution YCbCr, read interleaved and split into planes.
bool ReadYCbCr444(JpegContext* ctx, const JpegHeader& h, Pixels* out) {
    const size_t pixels = size_t{h.width} * h.height;
    std::vector<uint8_t> interleaved(pixels * 3);
    auto rows = RowPointers(interleaved.data(), size_t{h.width} * 3, h.height);
    if (!ReadScanlines(ctx, rows.data(), h.height)) return false;
    YCbCrPixels p;
    p.ratio = Subsampling::k444;
    p.yStride = p.cStride = h.width;
    p.y.resize(pixels);
    p.cb.resize(pixels);
    p.cr.resize(pixels);
    for (size_t i = 0; i < pixels; ++i) {
        p.y[i] = interleaved[i * 3];
        p.cb[i] = interleaved[i * 3 + 1];
        p.cr[i] = interleaved[i * 3 + 2];
    }
    *out = std::move(p);
    return true;
}

// Every scanline straight into `samples` (`channels` bytes per pixel).
bool ReadInto(JpegContext* ctx, const JpegHeader& h, unsigned channels,
              std::vector<uint8_t>& samples) {
    samples.resize(size_t{h.width} * h.height * channels);
    auto rows = RowPointers(samples.data(), size_t{h.width} * channels, h.height);
    return ReadScanlines(ctx, rows.data(), h.height);
}

// Decodes the image data in the mode ReadHeader chose.
bool ReadPixels(JpegContext* ctx, const JpegHeader& h, Pixels* out) {
    switch (h.mode) {
        case JpegMode::YCbCrRaw:
            return ReadYCbCrRaw(ctx, h, out);
        case JpegMode::YCbCr444:
            return ReadYCbCr444(ctx, h, out);
        case JpegMode::Gray: {
            Gray8Pixels p;
            if (!ReadInto(ctx, h, 1, p.pix)) return false;
            *out = std::move(p);
            return true;
        }
        case JpegMode::RGB: {
            RGBA8Pixels p{{}, true};
            if (!ReadInto(ctx, h, 4, p.pix)) return false;
            *out = std::move(p);
            return true;
        }
        case JpegMode::CMYK: {
            CMYKPixels p;
            if (!ReadInto(ctx, h, 4, p.pix)) return false;
            // Adobe writes inverted CMYK (0 = full ink); the raster keeps 0 = no ink.
            if (h.invertCMYK) {
                for (uint8_t& v : p.pix) v = static_cast<uint8_t>(255 - v);
            }
            *out = std::move(p);
            return true;
        }
    }
    return false;
}

}  // namespace

Result<Raster> DecodeJPEG(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
    JpegContext ctx;
    ctx.cinfo.err = jpeg_std_error(&ctx.err);
    ctx.err.error_exit = JpegOnError;
    ctx.err.emit_message = JpegOnMessage;
    ctx.err.output_message = JpegOnOutput;
    ctx.cinfo.client_data = &ctx;
    if (!Create(&ctx)) return {{}, Error::New(ErrorKind::kCorrupt, ctx.message)};
    JpegGuard guard{&ctx};
    ctx.progress.progress_monitor = JpegOnProgress;
    ctx.cinfo.progress = &ctx.progress;

    // The decoder's own buffers (whole-image coefficients of progressive files) stay within a
    // budget in line with the largest accepted image.
    const uint64_t budget = std::min<uint64_t>(limits.maxPixels * 8 + (16u << 20), 1ull << 40);
    JpegHeader h;
    if (!ReadHeader(&ctx, bytes.data(), bytes.size(), static_cast<long>(budget), &h)) {
        return {{}, Error::New(ErrorKind::kCorrupt, ctx.message)};
    }
    const uint64_t pixels = uint64_t{h.width} * h.height;
    if (pixels > limits.maxPixels) {
        return {{},
                Error::New(ErrorKind::kLimit, "jpeg: image too large (" + std::to_string(h.width) +
                                                  "x" + std::to_string(h.height) + ")")};
    }
    if (Error err = ReserveForDecode(limits, {h.width, h.height, DecodeBytes(h, budget)}))
        return {{}, err};

    Raster r;
    r.width = h.width;
    r.height = h.height;
    if (!ReadPixels(&ctx, h, &r.pixels)) return {{}, Error::New(ErrorKind::kCorrupt, ctx.message)};
    return {std::move(r), {}};
}

}  // namespace vorlin::img
