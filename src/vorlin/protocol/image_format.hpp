#pragma once
// Image formats: one value per format, told from a file's first bytes by the one sniffer below,
// with the names, file extensions and content types that go with each. Every reader of a format
// (compression recipes, decoders, served files, the command line) takes this value; none looks at
// the bytes again.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vorlin::protocol {

enum class ImageFormat { None, Png, Jpeg, Gif, Bmp, Webp, Avif, Jxl };

// Fewer bytes than this tell no format, whatever they hold.
inline constexpr std::size_t kSniffMinBytes = 4;
// Enough bytes for every signature: what a reader should hand the sniffer when it can.
inline constexpr std::size_t kSniffBytes = 16;

// Bytes expected at an offset of the file.
struct SignaturePart {
    std::size_t offset = 0;
    std::string_view bytes;
};

// A format's signature: every part must match. A format may have more than one signature.
struct Signature {
    ImageFormat format = ImageFormat::None;
    std::array<SignaturePart, 2> parts;
};

// The formats a compression takes are told by their first four bytes alone (the rest of PNG's
// signature and GIF's version letters play no part), so that a file is judged the same whether
// four bytes or more were read.
inline constexpr Signature kSignatures[] = {
    {ImageFormat::Png, {{{0, "\x89PNG"}}}},
    {ImageFormat::Jpeg, {{{0, "\xFF\xD8"}}}},
    {ImageFormat::Gif, {{{0, "GIF8"}}}},
    {ImageFormat::Bmp, {{{0, "BM"}}}},
    {ImageFormat::Webp, {{{0, "RIFF"}, {8, "WEBPVP"}}}},
    {ImageFormat::Avif, {{{4, "ftypavif"}}}},
    {ImageFormat::Jxl, {{{0, "\xFF\x0A"}}}},  // a bare codestream
    {ImageFormat::Jxl, {{{0, std::string_view("\0\0\0\x0CJXL \r\n\x87\n", 12)}}}},  // container
};

constexpr bool Matches(const Signature& signature, std::string_view head) {
    for (const SignaturePart& part : signature.parts) {
        if (part.bytes.empty()) continue;
        if (head.size() < part.offset + part.bytes.size()) return false;
        if (head.substr(part.offset, part.bytes.size()) != part.bytes) return false;
    }
    return true;
}

// The format named by a file's first bytes; None for fewer than kSniffMinBytes or no match.
constexpr ImageFormat SniffImageFormat(std::string_view head) {
    if (head.size() < kSniffMinBytes) return ImageFormat::None;
    for (const Signature& signature : kSignatures) {
        if (Matches(signature, head)) return signature.format;
    }
    return ImageFormat::None;
}

inline ImageFormat SniffImageFormat(std::span<const std::uint8_t> head) {
    return SniffImageFormat(
        std::string_view(reinterpret_cast<const char*>(head.data()), head.size()));
}

// The short name logs and tests show: "png", "jpg", "gif", "bmp", "webp", "avif", "jxl", or ""
// for None.
constexpr std::string_view ImageFormatName(ImageFormat format) {
    switch (format) {
        case ImageFormat::None:
            return "";
        case ImageFormat::Png:
            return "png";
        case ImageFormat::Jpeg:
            return "jpg";
        case ImageFormat::Gif:
            return "gif";
        case ImageFormat::Bmp:
            return "bmp";
        case ImageFormat::Webp:
            return "webp";
        case ImageFormat::Avif:
            return "avif";
        case ImageFormat::Jxl:
            return "jxl";
    }
    return "";
}

// The content type a file of the format is served with; "" for None.
constexpr std::string_view ContentType(ImageFormat format) {
    switch (format) {
        case ImageFormat::None:
            return "";
        case ImageFormat::Png:
            return "image/png";
        case ImageFormat::Jpeg:
            return "image/jpeg";
        case ImageFormat::Gif:
            return "image/gif";
        case ImageFormat::Bmp:
            return "image/bmp";
        case ImageFormat::Webp:
            return "image/webp";
        case ImageFormat::Avif:
            return "image/avif";
        case ImageFormat::Jxl:
            return "image/jxl";
    }
    return "";
}

// The formats a compression takes as input.
constexpr bool IsCompressible(ImageFormat format) {
    return format == ImageFormat::Png || format == ImageFormat::Jpeg || format == ImageFormat::Gif;
}

struct Extension {
    std::string_view text;  // with the dot, lower case
    ImageFormat format;
};

// The file names the scan registers as images (in any letter case); the content decides the
// format later, never the name.
inline constexpr Extension kImageExtensions[] = {
    {".png", ImageFormat::Png},
    {".jpg", ImageFormat::Jpeg},
    {".jpeg", ImageFormat::Jpeg},
    {".gif", ImageFormat::Gif},
};

// ASCII letters compared without case; the header stays free of any library.
constexpr bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Whether `extension` (".JPG", any letter case) names a file the scan registers.
constexpr bool IsImageExtension(std::string_view extension) {
    for (const Extension& e : kImageExtensions) {
        if (EqualIgnoringCase(e.text, extension)) return true;
    }
    return false;
}

// Width and height from a PNG's header chunk, which the format puts first, right after the
// signature.
struct PngSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The size a PNG's header chunk gives; nothing when `bytes` is not a PNG or too short to hold
// that chunk.
constexpr std::optional<PngSize> ReadPngSize(std::string_view bytes) {
    // 8 signature bytes, the chunk's length and type, then width and height.
    constexpr std::size_t kWidthAt = 16;
    constexpr std::string_view kHeaderType = "IHDR";
    if (SniffImageFormat(bytes) != ImageFormat::Png || bytes.size() < kWidthAt + 8) return {};
    if (bytes.substr(12, 4) != kHeaderType) return {};
    const auto be32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<std::uint8_t>(bytes[at + i]);
        return v;
    };
    return PngSize{be32(kWidthAt), be32(kWidthAt + 4)};
}

}  // namespace vorlin::protocol
