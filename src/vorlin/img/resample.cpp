#include "vorlin/img/resample.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <type_traits>

#include "vorlin/img/thread_pool.hpp"
#include "vorlin/util/platform/processors.hpp"
#include "vorlin/util/platform/system.hpp"

namespace vorlin::img {

Size FitInBox(uint32_t width, uint32_t height) {
    if (width <= kThumbnailBox && height <= kThumbnailBox) return {width, height};
    uint64_t w = width, h = height;
    if (width > kThumbnailBox) {
        h = uint64_t{height} * kThumbnailBox / width;
        if (h == 0) h = 1;
        w = kThumbnailBox;
    }
    if (h > kThumbnailBox) {
        w = w * kThumbnailBox / h;
        if (w == 0) w = 1;
        h = kThumbnailBox;
    }
    return {static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
}

// The constants stand exactly as written (thirds cut after 11 or 12 digits), and the library is
// built without fused multiply-add (-ffp-contract=off in its CMakeLists.txt): the thumbnails'
// bytes depend on these exact roundings.
double MitchellNetravali(double x) {
    x = std::fabs(x);
    if (x <= 1) return (7 * x * x * x - 12 * x * x + 5.33333333333) * 0.16666666666;
    if (x <= 2) {
        return (-2.33333333333 * x * x * x + 12 * x * x - 20 * x + 10.6666666667) * 0.16666666666;
    }
    return 0;
}

PassWeights ComputeWeights(double scale, uint32_t outputs, bool sixteenBit) {
    PassWeights pw;
    const double ceiled = std::ceil(scale);
    pw.taps = 4 * static_cast<uint32_t>(std::max(ceiled, 1.0));
    const double f = std::min(1 / scale, 1.0);
    pw.first.resize(outputs);
    pw.weights.resize(size_t{outputs} * pw.taps);
    for (uint32_t j = 0; j < outputs; ++j) {
        const double c = scale * (j + 0.5) - 0.5;
        const int64_t first = static_cast<int64_t>(std::floor(c)) - pw.taps / 2 + 1;
        const double t = c - static_cast<double>(first);
        pw.first[j] = first;
        for (uint32_t i = 0; i < pw.taps; ++i) {
            const double k = MitchellNetravali((t - i) * f);
            pw.weights[size_t{j} * pw.taps + i] =
                sixteenBit ? static_cast<int32_t>(k * 65536) : static_cast<int16_t>(k * 256);
        }
    }
    return pw;
}

namespace {

// Fixed-point types per sample depth.
template <typename T>
struct Fixed;
template <>
struct Fixed<uint8_t> {
    using Weight = int16_t;
    using Sum = int32_t;
    static constexpr Sum kMax = 255;
};
template <>
struct Fixed<uint16_t> {
    using Weight = int32_t;
    using Sum = int64_t;
    static constexpr Sum kMax = 65535;
};

// One pass, ready to run over prepared lines. A prepared line holds the source samples of one
// line at [padLeft, padLeft + valid) with the edge samples repeated on both sides, so that no
// output needs clamping. When the line is subsampled (`div` source positions per stored sample,
// chroma), the weights of positions that read the same stored sample are added together; integer
// addition makes that exact.
template <typename T>
struct PassTable {
    using Weight = typename Fixed<T>::Weight;
    using Sum = typename Fixed<T>::Sum;

    uint32_t outputs = 0;
    uint32_t valid = 0;
    size_t padLeft = 0;
    size_t lineLength = 0;
    std::vector<uint32_t> start;   // per output: first sample read, as index into a prepared line
    std::vector<uint32_t> count;   // per output: samples read
    std::vector<uint32_t> offset;  // per output: its first weight in `weights`
    std::vector<Weight> weights;
    std::vector<Sum> sum;         // per output: the sum of all its weights
    std::vector<double> inverse;  // per output: 1 / sum
    // Whether ApplyNarrow's 32-bit sums cannot overflow: for every output, the magnitudes of its
    // weights times 255 fit in 31 bits.
    bool narrowFits = true;

    // `length`: source positions along the line; `div`: positions per stored sample.
    PassTable(const PassWeights& pw, uint32_t length, uint32_t div) {
        outputs = static_cast<uint32_t>(pw.first.size());
        valid = (length - 1) / div + 1;
        std::vector<int64_t> from(outputs);
        start.resize(outputs);
        count.resize(outputs);
        offset.resize(outputs);
        sum.resize(outputs);
        int64_t lowest = 0, highest = valid;
        std::vector<Sum> merged;
        for (uint32_t j = 0; j < outputs; ++j) {
            const int32_t* w = &pw.weights[size_t{j} * pw.taps];
            Sum total = 0;
            merged.clear();
            int64_t m0 = 0;
            for (uint32_t i = 0; i < pw.taps; ++i) {
                total += w[i];
                // Floor division: positions before the line map to samples before it too.
                const int64_t k = pw.first[j] + i;
                const int64_t m = k >= 0 ? k / div : -((-k + div - 1) / div);
                if (i == 0) m0 = m;
                if (static_cast<size_t>(m - m0) == merged.size()) merged.push_back(0);
                merged.back() += w[i];
            }
            // Zero weights at either end read nothing.
            size_t lo = 0, hi = merged.size();
            while (lo < hi && merged[lo] == 0) ++lo;
            while (hi > lo && merged[hi - 1] == 0) --hi;
            from[j] = m0 + static_cast<int64_t>(lo);
            count[j] = static_cast<uint32_t>(hi - lo);
            offset[j] = static_cast<uint32_t>(weights.size());
            for (size_t i = lo; i < hi; ++i) weights.push_back(static_cast<Weight>(merged[i]));
            sum[j] = total;
            int64_t magnitude = 0;
            for (size_t i = lo; i < hi; ++i) magnitude += merged[i] < 0 ? -merged[i] : merged[i];
            if (magnitude * 255 > std::numeric_limits<int32_t>::max()) narrowFits = false;
            if (count[j] > 0) {
                lowest = std::min(lowest, from[j]);
                highest = std::max(highest, from[j] + static_cast<int64_t>(count[j]));
            }
        }
        inverse.resize(outputs);
        for (uint32_t j = 0; j < outputs; ++j) inverse[j] = sum[j] ? 1.0 / sum[j] : 0.0;
        padLeft = static_cast<size_t>(-lowest);
        lineLength = padLeft + static_cast<size_t>(highest);
        for (uint32_t j = 0; j < outputs; ++j) {
            start[j] =
                static_cast<uint32_t>(count[j] ? from[j] + static_cast<int64_t>(padLeft) : 0);
        }
    }

    // Repeats the edge samples of a line whose valid samples are in place.
    template <typename L>
    void PadLine(L* line) const {
        std::fill(line, line + padLeft, line[padLeft]);
        std::fill(line + padLeft + valid, line + lineLength, line[padLeft + valid - 1]);
    }

    T Apply(const T* line, uint32_t j) const {
        const T* src = line + start[j];
        const Weight* w = weights.data() + offset[j];
        const uint32_t n = count[j];
        Sum acc = 0;
        for (uint32_t i = 0; i < n; ++i) acc += static_cast<Sum>(w[i]) * static_cast<Sum>(src[i]);
        return Quotient(acc, j);
    }

    // acc / sum[j] truncated toward zero, clamped to the sample range. A hardware division per
    // sample costs more than the filtering of short lines, so the quotient comes from the
    // reciprocal and is then corrected to the exact integer (it is off by at most one).
    T Quotient(Sum acc, uint32_t j) const {
        const Sum d = sum[j];
        if (d <= 0) return d == 0 ? 0 : static_cast<T>(std::clamp<Sum>(acc / d, 0, Fixed<T>::kMax));
        if (acc <= 0) return 0;
        if (static_cast<int64_t>(acc) >= static_cast<int64_t>(d) * (Fixed<T>::kMax + 1)) {
            return static_cast<T>(Fixed<T>::kMax);
        }
        int64_t q = static_cast<int64_t>(static_cast<double>(acc) * inverse[j]);
        if ((q + 1) * d <= acc) {
            ++q;
        } else if (q * d > acc) {
            --q;
        }
        return static_cast<T>(q);
    }

    // Apply for 16-bit lines whose samples are all 257 times an 8-bit value, given as those 8-bit
    // values: the sum of w * 257 v is 257 times the sum of w * v, so the result is Apply's, from
    // 32-bit sums that vectorise twice as wide. Only when narrowFits.
    T ApplyNarrow(const uint8_t* line, uint32_t j) const {
        const uint8_t* src = line + start[j];
        const Weight* w = weights.data() + offset[j];
        const uint32_t n = count[j];
        int32_t acc = 0;
        for (uint32_t i = 0; i < n; ++i) acc += static_cast<int32_t>(w[i]) * src[i];
        return Quotient(static_cast<Sum>(acc) * 257, j);
    }
};

// The two shapes of filtering, as plain loops over Apply. They hold nearly all of the time, so
// each comes in a version for processors with AVX2 (wider vectors for the dot products), chosen
// once at load time; both versions compute the same integers. Not under ThreadSanitizer, whose
// instrumented version chooser would run before the sanitizer has started, nor on Windows, whose
// executables have no load-time chooser (ifunc).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_THREAD__) && VORLIN_LOAD_TIME_DISPATCH
#define VORLIN_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VORLIN_VECTOR_CLONES
#endif

// Every output of one prepared line, `stride` apart.
template <typename T>
inline void AllOutputsOfLine(const PassTable<T>& t, const T* line, T* out, size_t stride) {
    for (uint32_t j = 0; j < t.outputs; ++j) out[j * stride] = t.Apply(line, j);
}

// Output j of `lines` prepared lines that lie `len` apart.
template <typename T>
inline void OneOutputOfLines(const PassTable<T>& t, uint32_t j, const T* base, size_t len,
                             uint32_t lines, T* out) {
    for (uint32_t x = 0; x < lines; ++x) out[x] = t.Apply(base + x * len, j);
}

VORLIN_VECTOR_CLONES void FilterLine(const PassTable<uint8_t>& t, const uint8_t* line, uint8_t* out,
                                     size_t stride) {
    AllOutputsOfLine(t, line, out, stride);
}
VORLIN_VECTOR_CLONES void FilterLine(const PassTable<uint16_t>& t, const uint16_t* line,
                                     uint16_t* out, size_t stride) {
    AllOutputsOfLine(t, line, out, stride);
}
VORLIN_VECTOR_CLONES void FilterLine(const PassTable<uint16_t>& t, const uint8_t* line,
                                     uint16_t* out, size_t stride) {
    for (uint32_t j = 0; j < t.outputs; ++j) out[j * stride] = t.ApplyNarrow(line, j);
}
VORLIN_VECTOR_CLONES void FilterLines(const PassTable<uint8_t>& t, uint32_t j, const uint8_t* base,
                                      size_t len, uint32_t lines, uint8_t* out) {
    OneOutputOfLines(t, j, base, len, lines, out);
}
VORLIN_VECTOR_CLONES void FilterLines(const PassTable<uint16_t>& t, uint32_t j,
                                      const uint16_t* base, size_t len, uint32_t lines,
                                      uint16_t* out) {
    OneOutputOfLines(t, j, base, len, lines, out);
}

// The band k of n over `rows` rows: [k * rows / n, (k + 1) * rows / n).
std::pair<uint32_t, uint32_t> Band(unsigned k, unsigned n, uint32_t rows) {
    return {static_cast<uint32_t>(uint64_t{k} * rows / n),
            static_cast<uint32_t>(uint64_t{k + 1} * rows / n)};
}

// A group of C channels that share their pass tables (same sample positions along both axes).
// Load(row, lines) writes the valid samples of source row `row` for every channel at
// lines[c] + padLeft of the first pass. Store(c, x, y, v) writes one sample of the result.
template <typename T, unsigned C>
struct ChannelGroup {
    const PassTable<T>& across;  // first pass, along x
    const PassTable<T>& down;    // second pass, along y
    uint32_t rows;               // source rows the first pass reads (= down.valid)
    // The first pass's result, per channel: across.outputs lines of down.lineLength samples,
    // stored transposed so that the second pass also reads along memory.
    std::array<std::vector<T>, C> transposed;

    // L: the sample type of the prepared lines, T or (see ApplyNarrow) uint8_t.
    template <typename L = T, typename Load>
    void FirstPass(unsigned bands, Load&& load) {
        const size_t len = down.lineLength;
        for (auto& t : transposed) t.assign(size_t{across.outputs} * len, 0);
        ThreadPool::Shared().ParallelFor(bands, [&](unsigned k) {
            auto [r0, r1] = Band(k, bands, rows);
            std::array<std::vector<L>, C> lines;
            std::array<L*, C> ptr;
            for (unsigned c = 0; c < C; ++c) {
                lines[c].resize(across.lineLength);
                ptr[c] = lines[c].data();
            }
            for (uint32_t r = r0; r < r1; ++r) {
                load(r, ptr, across.padLeft);
                for (unsigned c = 0; c < C; ++c) {
                    across.PadLine(ptr[c]);
                    FilterLine(across, ptr[c], transposed[c].data() + down.padLeft + r, len);
                }
            }
        });
        for (auto& t : transposed) {
            for (uint32_t x = 0; x < across.outputs; ++x) down.PadLine(t.data() + x * len);
        }
    }

    template <typename Store>
    void SecondPass(unsigned bands, Store&& store) {
        const size_t len = down.lineLength;
        ThreadPool::Shared().ParallelFor(bands, [&](unsigned k) {
            auto [y0, y1] = Band(k, bands, down.outputs);
            std::vector<T> row(across.outputs);
            for (uint32_t y = y0; y < y1; ++y) {
                for (unsigned c = 0; c < C; ++c) {
                    FilterLines(down, y, transposed[c].data(), len, across.outputs, row.data());
                    for (uint32_t x = 0; x < across.outputs; ++x) store(c, x, y, row[x]);
                }
            }
        });
    }
};

// One resampling: source and target sizes, and the bands each pass is cut into.
struct Job {
    uint32_t srcWidth, srcHeight, width, height;
    unsigned bands;
    double scaleX() const { return static_cast<double>(srcWidth) / width; }
    double scaleY() const { return static_cast<double>(srcHeight) / height; }
};

// Resamples C interleaved channels of type T; load fills the channels of one source row. For
// 16-bit sources whose samples are all multiples of 257, `narrow` may fill the rows with the
// samples divided by 257 instead, which the first pass then uses when its sums allow.
template <typename T, unsigned C, typename Load, typename NarrowLoad = std::nullptr_t>
std::vector<T> ResampleInterleaved(const Job& job, Load&& load, NarrowLoad&& narrow = nullptr) {
    constexpr bool kSixteen = std::is_same_v<T, uint16_t>;
    const PassTable<T> across(ComputeWeights(job.scaleX(), job.width, kSixteen), job.srcWidth, 1);
    const PassTable<T> down(ComputeWeights(job.scaleY(), job.height, kSixteen), job.srcHeight, 1);
    ChannelGroup<T, C> g{across, down, job.srcHeight, {}};
    if constexpr (kSixteen && !std::is_same_v<std::decay_t<NarrowLoad>, std::nullptr_t>) {
        if (across.narrowFits) {
            g.template FirstPass<uint8_t>(job.bands, narrow);
        } else {
            g.FirstPass(job.bands, load);
        }
    } else {
        g.FirstPass(job.bands, load);
    }
    std::vector<T> out(size_t{job.width} * job.height * C);
    g.SecondPass(job.bands, [&](unsigned c, uint32_t x, uint32_t y, T v) {
        out[(size_t{y} * job.width + x) * C + c] = v;
    });
    return out;
}

// Loads one interleaved RGBA row into four planes (after `pad` edge samples); straight alpha is
// premultiplied on the way: colour * alpha / max, truncated.
template <typename T>
auto RgbaRowLoader(const std::vector<T>& pix, size_t width, bool straight) {
    return [&pix, width, straight](uint32_t y, std::array<T*, 4> l, size_t pad) {
        constexpr uint32_t kMax = std::numeric_limits<T>::max();
        const T* s = &pix[y * width * 4];
        for (size_t x = 0; x < width; ++x, s += 4) {
            const uint32_t a = s[3];
            for (unsigned c = 0; c < 3; ++c)
                l[c][pad + x] = straight ? static_cast<T>(s[c] * a / kMax) : s[c];
            l[3][pad + x] = static_cast<T>(a);
        }
    };
}

Raster ResampleYCbCr(const Job& job, const YCbCrPixels& p) {
    const uint32_t hf = HorizontalFactor(p.ratio), vf = VerticalFactor(p.ratio);
    const PassWeights wx = ComputeWeights(job.scaleX(), job.width, false);
    const PassWeights wy = ComputeWeights(job.scaleY(), job.height, false);
    const PassTable<uint8_t> lumaAcross(wx, job.srcWidth, 1), lumaDown(wy, job.srcHeight, 1);
    const PassTable<uint8_t> chromaAcross(wx, job.srcWidth, hf), chromaDown(wy, job.srcHeight, vf);

    ChannelGroup<uint8_t, 1> luma{lumaAcross, lumaDown, job.srcHeight, {}};
    luma.FirstPass(job.bands, [&](uint32_t r, std::array<uint8_t*, 1> l, size_t pad) {
        std::copy_n(&p.y[r * p.yStride], job.srcWidth, l[0] + pad);
    });
    // Chroma rows are filtered once each; the rows they stand for repeat them, which the
    // merged weights of the second pass account for.
    ChannelGroup<uint8_t, 2> chroma{chromaAcross, chromaDown, chromaDown.valid, {}};
    chroma.FirstPass(job.bands, [&](uint32_t r, std::array<uint8_t*, 2> l, size_t pad) {
        std::copy_n(&p.cb[r * p.cStride], chromaAcross.valid, l[0] + pad);
        std::copy_n(&p.cr[r * p.cStride], chromaAcross.valid, l[1] + pad);
    });

    YCbCrPixels out;
    out.ratio = Subsampling::k444;
    out.yStride = out.cStride = job.width;
    const size_t n = size_t{job.width} * job.height;
    out.y.resize(n);
    out.cb.resize(n);
    out.cr.resize(n);
    luma.SecondPass(job.bands, [&](unsigned, uint32_t x, uint32_t y, uint8_t v) {
        out.y[size_t{y} * job.width + x] = v;
    });
    chroma.SecondPass(job.bands, [&](unsigned c, uint32_t x, uint32_t y, uint8_t v) {
        (c == 0 ? out.cb : out.cr)[size_t{y} * job.width + x] = v;
    });
    return Raster{job.width, job.height, std::move(out)};
}

// A palette image becomes 16-bit premultiplied RGBA: every entry is converted once and looked up
// per pixel.
RGBA16Pixels ResampleIndexed(const Job& job, const IndexedPixels& p) {
    const size_t width = job.srcWidth;
    std::vector<std::array<uint16_t, 4>> lut(256);
    // With only opaque and fully transparent entries (every GIF) each of those samples is 257
    // times an 8-bit value.
    std::vector<std::array<uint8_t, 4>> lut8(256);
    bool narrow = true;
    for (size_t i = 0; i < p.palette.size(); ++i) {
        const PaletteEntry& e = p.palette[i];
        const uint32_t a = e.a * 257u;
        lut[i] = {static_cast<uint16_t>(e.r * 257u * a / 65535),
                  static_cast<uint16_t>(e.g * 257u * a / 65535),
                  static_cast<uint16_t>(e.b * 257u * a / 65535), static_cast<uint16_t>(a)};
        lut8[i] = {static_cast<uint8_t>(lut[i][0] / 257), static_cast<uint8_t>(lut[i][1] / 257),
                   static_cast<uint8_t>(lut[i][2] / 257), e.a};
        narrow = narrow && (e.a == 0 || e.a == 255);
    }
    auto load = [&](uint32_t y, std::array<uint16_t*, 4> l, size_t pad) {
        const uint8_t* s = &p.pix[y * width];
        for (size_t x = 0; x < width; ++x) {
            const auto& v = lut[s[x]];
            for (unsigned c = 0; c < 4; ++c) l[c][pad + x] = v[c];
        }
    };
    auto load8 = [&](uint32_t y, std::array<uint8_t*, 4> l, size_t pad) {
        const uint8_t* s = &p.pix[y * width];
        for (size_t x = 0; x < width; ++x) {
            const auto& v = lut8[s[x]];
            for (unsigned c = 0; c < 4; ++c) l[c][pad + x] = v[c];
        }
    };
    return RGBA16Pixels{narrow ? ResampleInterleaved<uint16_t, 4>(job, load, load8)
                               : ResampleInterleaved<uint16_t, 4>(job, load),
                        true};
}

// CMYK becomes opaque 16-bit RGBA as each row is loaded.
RGBA16Pixels ResampleCMYK(const Job& job, const CMYKPixels& p) {
    const size_t width = job.srcWidth;
    auto load = [&](uint32_t y, std::array<uint16_t*, 4> l, size_t pad) {
        const uint8_t* s = &p.pix[y * width * 4];
        for (size_t x = 0; x < width; ++x, s += 4) {
            const auto rgb = CMYKToRGB16(s);
            for (unsigned c = 0; c < 3; ++c) l[c][pad + x] = rgb[c];
            l[3][pad + x] = 65535;
        }
    };
    return RGBA16Pixels{ResampleInterleaved<uint16_t, 4>(job, load), true};
}

}  // namespace

Result<Raster> Resample(const Raster& src, uint32_t width, uint32_t height, unsigned bands) {
    if (width == 0 || height == 0 || src.width == 0 || src.height == 0) {
        return {{}, Error::New(ErrorKind::kInvalid, "resample: empty image")};
    }
    if (!IsConsistent(src))
        return {{}, Error::New(ErrorKind::kInvalid, "resample: pixel data does not match size")};
    Job job{src.width, src.height, width, height, bands ? bands : platform::AvailableProcessors()};
    const size_t W = src.width;

    return std::visit(
        [&](const auto& p) -> Result<Raster> {
            using P = std::decay_t<decltype(p)>;
            Raster r{width, height, {}};
            if constexpr (std::is_same_v<P, Gray8Pixels>) {
                r.pixels = Gray8Pixels{ResampleInterleaved<uint8_t, 1>(
                    job, [&](uint32_t y, std::array<uint8_t*, 1> l, size_t pad) {
                        std::copy_n(&p.pix[y * W], W, l[0] + pad);
                    })};
            } else if constexpr (std::is_same_v<P, Gray16Pixels>) {
                r.pixels = Gray16Pixels{ResampleInterleaved<uint16_t, 1>(
                    job, [&](uint32_t y, std::array<uint16_t*, 1> l, size_t pad) {
                        std::copy_n(&p.pix[y * W], W, l[0] + pad);
                    })};
            } else if constexpr (std::is_same_v<P, RGBA8Pixels>) {
                r.pixels = RGBA8Pixels{
                    ResampleInterleaved<uint8_t, 4>(job, RgbaRowLoader(p.pix, W, !p.premultiplied)),
                    true};
            } else if constexpr (std::is_same_v<P, RGBA16Pixels>) {
                r.pixels = RGBA16Pixels{ResampleInterleaved<uint16_t, 4>(
                                            job, RgbaRowLoader(p.pix, W, !p.premultiplied)),
                                        true};
            } else if constexpr (std::is_same_v<P, YCbCrPixels>) {
                r = ResampleYCbCr(job, p);
            } else if constexpr (std::is_same_v<P, IndexedPixels>) {
                r.pixels = ResampleIndexed(job, p);
            } else if constexpr (std::is_same_v<P, CMYKPixels>) {
                r.pixels = ResampleCMYK(job, p);
            }
            return {std::move(r), {}};
        },
        src.pixels);
}

}  // namespace vorlin::img
