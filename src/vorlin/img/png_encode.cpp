/*
 * Turns a raster into a PNG file by choosing a colour type, filtering the rows, compressing them
 * as one stream and wrapping the results in chunks. PNGImageToBytes checks the size and the pixel
 * data first, because the later steps index pixels unchecked. It then works out once whether the
 * image is opaque; that flag sets both the bytes per pixel and what RowWriter emits, so the two
 * must agree. FilteredRows asks RowWriter for one raw row at a time and keeps the previous one for
 * the filters. Chunks are appended to a single output string in file order.
 */
#include "vorlin/img/png_encode.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <boost/endian/conversion.hpp>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace vorlin::img {
namespace {

constexpr size_t kIDATBuffer = 32768;
constexpr int kLevel = 6;

void PutU32(std::string& out, uint32_t v) {
    unsigned char b[4];
    boost::endian::store_big_u32(b, v);
    out.append(reinterpret_cast<const char*>(b), 4);
}

void WriteChunk(std::string& out, const char type[4], const uint8_t* data, size_t size) {
    PutU32(out, static_cast<uint32_t>(size));
    // Marks where the type starts, since the CRC covers type and data but not the length written
    // before it.
    const size_t at = out.size();
    out.append(type, 4);
    // An empty chunk may come with a null data pointer, as IEND does.
    if (size) out.append(reinterpret_cast<const char*>(data), size);
    uLong crc = crc32(0L, Z_NULL, 0);
    // Computed over the bytes already appended; the address is taken only now because the appends
    // may have moved the string's buffer. The 4 counts the type.
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(out.data() + at), size + 4);
    PutU32(out, static_cast<uint32_t>(crc));
}

// How the raster's pixels become PNG rows.
struct Format {
    uint8_t colorType = 0;
    uint8_t depth = 8;
    // Size of a whole pixel, not of one sample; it sets the row length and also the distance to
    // the left neighbour in the filters.
    size_t bytesPerPixel = 1;
};

void Put16(uint8_t* p, uint32_t v) {
    boost::endian::store_big_u16(p, static_cast<uint16_t>(v));
}

// Premultiplied to straight alpha; a colour above its alpha (possible after filtering) saturates.
uint32_t Unpremultiply(uint32_t c, uint32_t a, uint32_t max) {
    // Avoids dividing by zero; a fully transparent pixel comes out black.
    if (a == 0) return 0;
    if (a == max) return c;
    // For an 8-bit sample 64 over alpha 128, widened by 257, this is 16448 * 65535 / 32896 =
    // 32767, and the caller's shift by 8 makes it 127.
    return std::min<uint32_t>(static_cast<uint32_t>(uint64_t{c} * max / a), max);
}

// YCbCr (full range, JFIF) to 16-bit RGB, 16 fractional bits.
std::array<uint32_t, 3> YCbCrTo16(uint8_t Y, uint8_t Cb, uint8_t Cr) {
    // The factor maps 255 to exactly 0xFFFFFF, the upper clamp limit, so white ends as 0xFFFF.
    // With both chroma samples at 128, Y = 128 gives 0x808080 and then 0x8080 in all three
    // channels.
    const int32_t y = Y * 0x10101;  // Y * 257 in 16.8 fixed point
    const int32_t cb = Cb - 128, cr = Cr - 128;
    // Clamping comes before the conversion to unsigned, because strong chroma can push a channel
    // below zero or past the maximum.
    auto c = [](int32_t v) { return static_cast<uint32_t>(std::clamp(v, 0, 0xFFFFFF) >> 8); };
    // The multipliers are the JFIF factors 1.402, 0.34414, 0.71414 and 1.772 times 65536.
    return {c(y + 91881 * cr), c(y - 22554 * cb - 46802 * cr), c(y + 116130 * cb)};
}

// Writes row y of `image` as PNG bytes (no filter byte) into `out`.
class RowWriter {
  public:
    // Keeps a reference, so the raster must outlive the writer. `opaque` must be the value given
    // to FormatOf, since the caller sizes the row buffer from that format.
    RowWriter(const Raster& image, bool opaque) : image_(image), opaque_(opaque) {}

    void Write(uint32_t y, uint8_t* out) const {
        const size_t W = image_.width;
        std::visit(
            [&](const auto& p) {
                using P = std::decay_t<decltype(p)>;
                if constexpr (std::is_same_v<P, IndexedPixels> || std::is_same_v<P, Gray8Pixels>) {
                    // These layouts already hold one byte per pixel as PNG wants it, so the row is
                    // copied whole.
                    std::memcpy(out, &p.pix[y * W], W);
                } else if constexpr (std::is_same_v<P, Gray16Pixels>) {
                    for (size_t x = 0; x < W; ++x) Put16(out + 2 * x, p.pix[y * W + x]);
                } else if constexpr (std::is_same_v<P, RGBA8Pixels>) {
                    const uint8_t* s = &p.pix[y * W * 4];
                    for (size_t x = 0; x < W; ++x, s += 4) {
                        // At full alpha premultiplied and straight colours are equal, so the alpha
                        // byte is dropped without any division.
                        if (opaque_) {
                            std::memcpy(out + 3 * x, s, 3);
                            continue;
                        }
                        uint8_t* d = out + 4 * x;
                        for (int c = 0; c < 3; ++c) {
                            // Through 16 bits, as the sample c * 257 over alpha a * 257.
                            d[c] = p.premultiplied
                                       ? static_cast<uint8_t>(
                                             Unpremultiply(s[c] * 257u, s[3] * 257u, 65535) >> 8)
                                       : s[c];
                        }
                        d[3] = s[3];
                    }
                } else if constexpr (std::is_same_v<P, RGBA16Pixels>) {
                    const uint16_t* s = &p.pix[y * W * 4];
                    for (size_t x = 0; x < W; ++x, s += 4) {
                        if (opaque_) {
                            for (int c = 0; c < 3; ++c) Put16(out + 6 * x + 2 * c, s[c]);
                            continue;
                        }
                        uint8_t* d = out + 8 * x;
                        for (int c = 0; c < 3; ++c) {
                            Put16(d + 2 * c,
                                  p.premultiplied ? Unpremultiply(s[c], s[3], 65535) : s[c]);
                        }
                        Put16(d + 6, s[3]);
                    }
                } else if constexpr (std::is_same_v<P, YCbCrPixels>) {
                    // Chroma may be stored at lower resolution. Integer division picks the shared
                    // sample without interpolation: with a vertical factor of 2, rows 6 and 7 both
                    // read chroma row 3.
                    const unsigned hf = HorizontalFactor(p.ratio), vf = VerticalFactor(p.ratio);
                    const uint8_t* ys = &p.y[y * p.yStride];
                    const size_t crow = (y / vf) * p.cStride;
                    for (size_t x = 0; x < W; ++x) {
                        const auto rgb = YCbCrTo16(ys[x], p.cb[crow + x / hf], p.cr[crow + x / hf]);
                        for (int c = 0; c < 3; ++c) Put16(out + 6 * x + 2 * c, rgb[c]);
                    }
                } else if constexpr (std::is_same_v<P, CMYKPixels>) {
                    const uint8_t* s = &p.pix[y * W * 4];
                    for (size_t x = 0; x < W; ++x, s += 4) {
                        const auto rgb = CMYKToRGB16(s);
                        for (int c = 0; c < 3; ++c) Put16(out + 6 * x + 2 * c, rgb[c]);
                    }
                }
            },
            image_.pixels);
    }

  private:
    const Raster& image_;
    bool opaque_;
};

bool AllOpaque(const Raster& image) {
    if (const auto* p = std::get_if<RGBA8Pixels>(&image.pixels)) {
        // Alpha is the fourth sample of each pixel, hence the start at 3 and the step of 4.
        for (size_t i = 3; i < p->pix.size(); i += 4) {
            if (p->pix[i] != 255) return false;
        }
    } else if (const auto* p = std::get_if<RGBA16Pixels>(&image.pixels)) {
        for (size_t i = 3; i < p->pix.size(); i += 4) {
            if (p->pix[i] != 65535) return false;
        }
    }
    // Layouts without an alpha channel per pixel also end here. For YCbCr and CMYK that selects
    // RGB without alpha; for indexed and grey images FormatOf ignores the flag.
    return true;
}

Format FormatOf(const Raster& image, bool opaque) {
    return std::visit(
        [&](const auto& p) -> Format {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, IndexedPixels>) return {3, 8, 1};
            if constexpr (std::is_same_v<P, Gray8Pixels>) return {0, 8, 1};
            if constexpr (std::is_same_v<P, Gray16Pixels>) return {0, 16, 2};
            if constexpr (std::is_same_v<P, RGBA8Pixels>) {
                return opaque ? Format{2, 8, 3} : Format{6, 8, 4};
            }
            // Reached by 16-bit RGBA, YCbCr and CMYK, which RowWriter all writes as 16-bit
            // samples.
            return opaque ? Format{2, 16, 6} : Format{6, 16, 8};
        },
        image.pixels);
}

int Magnitude(uint8_t b) {
    // 255 reads as -1 and counts 1, so small steps down cost as little as small steps up; 128
    // reads as -128 and, widened to int, counts 128.
    return std::abs(static_cast<int>(static_cast<int8_t>(b)));
}

// The Paeth predictor written as selects, so that the row loop vectorises.
inline uint8_t Paeth(uint8_t a, uint8_t b, uint8_t c) {
    // The predictor is p = a + b - c, so |p - a| shortens to |b - c| and |p - b| to |a - c|. For a
    // = 10, b = 20, c = 12 the distances are 8, 2 and 6, and b is chosen.
    const int16_t pa = static_cast<int16_t>(std::abs(int16_t(b) - int16_t(c)));
    const int16_t pb = static_cast<int16_t>(std::abs(int16_t(a) - int16_t(c)));
    const int16_t pc = static_cast<int16_t>(std::abs(int16_t(a) + int16_t(b) - 2 * int16_t(c)));
    const uint8_t bc = pb <= pc ? b : c;
    // Ties go to a, then b, then c. PNG fixes this order, and a decoder repeating the prediction
    // would restore other bytes if it differed.
    return (pa <= pb && pa <= pc) ? a : bc;
}

// The values are PNG's own filter type numbers and go into the file unchanged as the first byte of
// each row.
enum Filter : uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

// Writes `row` filtered with `f` into out (prev: the previous raw row, zeros for the first) and
// returns the sum of magnitudes of the output bytes read as signed. One loop per filter, so each
// runs without a branch per byte.
long FilterRow(Filter f, const uint8_t* row, const uint8_t* prev, size_t n, size_t bpp,
               uint8_t* out) {
    // The first pixel has no left neighbour; PNG counts the missing bytes as zero, so these
    // positions get their own loop or copy.
    const size_t head = std::min(bpp, n);
    switch (f) {
        case kNone:
            std::memcpy(out, row, n);
            break;
        case kSub:
            std::memcpy(out, row, head);
            // The difference wraps modulo 256, which the decoder's addition undoes: 3 - 5 is
            // stored as 254.
            for (size_t i = head; i < n; ++i) out[i] = static_cast<uint8_t>(row[i] - row[i - bpp]);
            break;
        case kUp:
            for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(row[i] - prev[i]);
            break;
        case kAverage:
            for (size_t i = 0; i < head; ++i) out[i] = static_cast<uint8_t>(row[i] - prev[i] / 2);
            for (size_t i = head; i < n; ++i) {
                // The sum is formed as int, so it keeps its ninth bit: 200 and 100 average to 150.
                out[i] = static_cast<uint8_t>(row[i] - (row[i - bpp] + prev[i]) / 2);
            }
            break;
        case kPaeth:
            // With a = c = 0 the predictor is b.
            for (size_t i = 0; i < head; ++i) out[i] = static_cast<uint8_t>(row[i] - prev[i]);
            for (size_t i = head; i < n; ++i) {
                out[i] = static_cast<uint8_t>(row[i] - Paeth(row[i - bpp], prev[i], prev[i - bpp]));
            }
            break;
    }
    long sum = 0;
    for (size_t i = 0; i < n; ++i) sum += Magnitude(out[i]);
    return sum;
}

// One zlib stream at level 6 over the filtered rows, written as IDAT chunks that each carry
// at most 32768 bytes of it (every chunk but the last exactly that).
Error WriteIDATs(std::string& out, const std::vector<uint8_t>& data) {
    // Lets the unique_ptr release the compressor on every return path.
    struct Free {
        void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
    };
    std::unique_ptr<libdeflate_compressor, Free> c(libdeflate_alloc_compressor(kLevel));
    if (!c) return Error::New(ErrorKind::kLimit, "png: out of memory");
    // The bound is libdeflate's worst case for this input size, so the compressed stream fits
    // whatever the data.
    std::vector<uint8_t> z(libdeflate_zlib_compress_bound(c.get(), data.size()));
    const size_t n =
        libdeflate_zlib_compress(c.get(), data.data(), data.size(), z.data(), z.size());
    if (n == 0) return Error::New(ErrorKind::kIo, "png: compression failed");
    // A stream of 70000 bytes becomes chunks of 32768, 32768 and 4464 bytes. The cuts ignore row
    // boundaries, as decoders join the IDAT data before inflating it.
    for (size_t at = 0; at < n; at += kIDATBuffer) {
        WriteChunk(out, "IDAT", z.data() + at, std::min(kIDATBuffer, n - at));
    }
    return {};
}

void WriteIHDR(std::string& out, const Raster& image, const Format& fmt) {
    uint8_t ihdr[13];
    boost::endian::store_big_u32(ihdr, image.width);
    boost::endian::store_big_u32(ihdr + 4, image.height);
    ihdr[8] = fmt.depth;
    ihdr[9] = fmt.colorType;
    ihdr[10] = ihdr[11] = ihdr[12] = 0;  // deflate, adaptive filtering, no interlace
    WriteChunk(out, "IHDR", ihdr, sizeof ihdr);
}

// PLTE, and tRNS up to the last entry that is not opaque (none when all are).
void WritePalette(std::string& out, const IndexedPixels& p) {
    std::vector<uint8_t> plte, trns;
    size_t lastTranslucent = 0;
    bool anyTranslucent = false;
    for (size_t i = 0; i < p.palette.size(); ++i) {
        const PaletteEntry& e = p.palette[i];
        plte.insert(plte.end(), {e.r, e.g, e.b});
        // Alpha is collected for every entry and cut afterwards, because the last translucent one
        // is known only at the end of the loop.
        trns.push_back(e.a);
        if (e.a != 255) {
            lastTranslucent = i;
            anyTranslucent = true;
        }
    }
    WriteChunk(out, "PLTE", plte.data(), plte.size());
    // Decoders treat entries past the end of tRNS as opaque. Alphas 255, 0, 255, 255 therefore
    // need just two bytes, 255 and 0. PNG requires tRNS to come after PLTE.
    if (anyTranslucent) WriteChunk(out, "tRNS", trns.data(), lastTranslucent + 1);
}

// The image data before compression: each row behind its filter byte. Palette rows stay
// unfiltered; every other row takes the filter whose output has the smallest sum of magnitudes
// (ties to the first tried).
std::vector<uint8_t> FilteredRows(const Raster& image, bool opaque, const Format& fmt) {
    const size_t rowBytes = size_t{image.width} * fmt.bytesPerPixel;
    const RowWriter rows(image, opaque);
    const bool filter = fmt.colorType != 3;
    // One extra byte per row holds the filter type: 100 pixels of 8-bit RGB take 301 bytes.
    std::vector<uint8_t> data((rowBytes + 1) * image.height);
    // prev starts as zeros because PNG treats the row above the first as zero.
    std::vector<uint8_t> prev(rowBytes, 0), cur(rowBytes), trial(rowBytes);
    for (uint32_t y = 0; y < image.height; ++y) {
        uint8_t* dst = &data[y * (rowBytes + 1)];
        rows.Write(y, cur.data());
        if (!filter) {
            dst[0] = kNone;
            std::memcpy(dst + 1, cur.data(), rowBytes);
        } else {
            // A negative value means that no filter has been tried yet, so the first one is taken
            // whatever its sum.
            long bestSum = -1;
            // The order settles ties: for a first row of zeros all five sums are 0 and Up stays.
            for (Filter f : {kUp, kPaeth, kNone, kSub, kAverage}) {
                const long sum = FilterRow(f, cur.data(), prev.data(), rowBytes, fmt.bytesPerPixel,
                                           trial.data());
                if (bestSum < 0 || sum < bestSum) {
                    bestSum = sum;
                    dst[0] = f;
                    std::memcpy(dst + 1, trial.data(), rowBytes);
                }
            }
        }
        // The filters need the raw row above, not its filtered form. Swapping hands it on without
        // a copy, and the next Write overwrites the old contents of cur.
        prev.swap(cur);
    }
    return data;
}

}  // namespace

Result<std::string> PNGImageToBytes(const Raster& image) {
    if (image.width == 0 || image.height == 0) {
        return {{},
                Error::New(ErrorKind::kInvalid,
                           "png: invalid image size: " + std::to_string(image.width) + "x" +
                               std::to_string(image.height))};
    }
    // PNG limits both dimensions to 2^31 - 1.
    if (image.width > 0x7FFFFFFF || image.height > 0x7FFFFFFF) {
        return {{}, Error::New(ErrorKind::kLimit, "png: image too large")};
    }
    // Must pass before anything below reads pixels, since AllOpaque and RowWriter trust the sizes.
    if (!IsConsistent(image))
        return {{}, Error::New(ErrorKind::kInvalid, "png: pixel data does not match size")};

    const bool opaque = AllOpaque(image);
    const Format fmt = FormatOf(image, opaque);
    const size_t rowBytes = size_t{image.width} * fmt.bytesPerPixel;

    std::string out;
    // Only a guess at the compressed size, half the raw rows plus room for the small chunks; the
    // string grows if more is needed.
    out.reserve(rowBytes * image.height / 2 + 1024);
    out.append("\x89PNG\r\n\x1a\n", 8);
    WriteIHDR(out, image, fmt);
    // The palette has to stand before the first IDAT chunk.
    if (const auto* p = std::get_if<IndexedPixels>(&image.pixels)) WritePalette(out, *p);
    const std::vector<uint8_t> data = FilteredRows(image, opaque, fmt);
    // On failure the partly built file is dropped and only the error goes back.
    if (Error err = WriteIDATs(out, data)) return {{}, err};
    WriteChunk(out, "IEND", nullptr, 0);
    return {std::move(out), {}};
}

}  // namespace vorlin::img
