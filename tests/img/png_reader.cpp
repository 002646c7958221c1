/*
 * Decodes PNG data for the tests without using the encoder's code, so that a mistake there is not
 * mirrored here. Parse walks the chunks, joins and inflates the IDAT data with zlib, then undoes
 * the row filters while recording which filter each row used. Sample picks single values out of
 * the resulting rows. LibpngReads is a separate check that passes the same bytes to libpng and
 * looks only at whether they decode.
 */
#include "png_reader.hpp"

#include <png.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>

namespace vorlin::img::testpng {

int Channels(int colorType) {
    switch (colorType) {
        case 2:
            return 3;
        case 4:
            return 2;
        case 6:
            return 4;
        default:
            return 1;
    }
}

// Each byte goes through uint8_t first: where char is signed, 0xFF would otherwise extend to
// 0xFFFFFFFF and spoil the higher bits.
static uint32_t U32(const std::string& s, size_t at) {
    return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 |
           uint32_t(uint8_t(s[at + 2])) << 8 | uint8_t(s[at + 3]);
}

Parsed Parse(const std::string& png) {
    Parsed p;
    p.signatureOk = png.size() >= 8 && png.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) == 0;
    size_t at = 8;
    std::string zdata;
    while (at + 12 <= png.size()) {
        const uint32_t len = U32(png, at);
        // A chunk claiming more data than is left ends the walk without setting error; the chunks
        // before it are kept.
        if (at + 12 + len > png.size()) break;
        Chunk c{png.substr(at + 4, 4), png.substr(at + 8, len), false};
        // The CRC covers type and data but not the length field, hence the start at + 4 and the
        // size len + 4.
        const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + at + 4), len + 4);
        c.crcOk = crc == U32(png, at + 8 + len);
        if (c.type == "IHDR" && len == 13) {
            p.width = U32(c.data, 0);
            p.height = U32(c.data, 4);
            p.depth = uint8_t(c.data[8]);
            p.colorType = uint8_t(c.data[9]);
        }
        if (c.type == "IDAT") zdata += c.data;
        p.chunks.push_back(std::move(c));
        at += 12 + len;
    }
    // Whole bytes only, so this holds for depths 8 and 16: RGB at 16 bits gives 3 * 16 / 8 = 6.
    const size_t bpp = size_t(Channels(p.colorType)) * p.depth / 8;
    const size_t rowBytes = size_t(p.width) * bpp;
    // Each row is preceded by its filter byte. The spare byte at the end exposes a stream that is
    // one byte too long, as rawLen then differs.
    std::vector<uint8_t> raw((rowBytes + 1) * p.height + 1);
    uLongf rawLen = raw.size();
    if (uncompress(raw.data(), &rawLen, reinterpret_cast<const Bytef*>(zdata.data()),
                   zdata.size()) != Z_OK ||
        rawLen != (rowBytes + 1) * p.height) {
        p.error = "image data does not inflate to the expected size";
        return p;
    }
    std::vector<uint8_t> prev(rowBytes, 0);
    for (uint32_t y = 0; y < p.height; ++y) {
        const uint8_t* in = &raw[y * (rowBytes + 1)];
        std::vector<uint8_t> row(in + 1, in + 1 + rowBytes);
        // Recorded before the type is checked, so after a bad filter type filters has one entry
        // more than rows.
        p.filters.push_back(in[0]);
        for (size_t i = 0; i < rowBytes; ++i) {
            // row is decoded in place, so the byte at i - bpp already holds its final value, as
            // the filters require.
            const int a = i >= bpp ? row[i - bpp] : 0, b = prev[i],
                      c = i >= bpp ? prev[i - bpp] : 0;
            int pred = 0;
            switch (in[0]) {
                case 0:
                    break;
                case 1:
                    pred = a;
                    break;
                case 2:
                    pred = b;
                    break;
                case 3:
                    pred = (a + b) / 2;
                    break;
                case 4: {
                    const int q = a + b - c, pa = std::abs(q - a), pb = std::abs(q - b),
                              pc = std::abs(q - c);
                    pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
                    break;
                }
                default:
                    p.error = "bad filter type";
                    return p;
            }
            // The addition wraps modulo 256, matching the encoder's subtraction.
            row[i] = uint8_t(row[i] + pred);
        }
        // The copy has to come before the move, which empties row.
        prev = row;
        p.rows.push_back(std::move(row));
    }
    return p;
}

bool LibpngReads(const std::string& png) {
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return false;
    // Must be set between the two read calls, and before the buffer is sized, because
    // PNG_IMAGE_SIZE depends on the format.
    img.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> buf(PNG_IMAGE_SIZE(img));
    const bool ok = png_image_finish_read(&img, nullptr, buf.data(), 0, nullptr) != 0;
    png_image_free(&img);
    return ok;
}

// The row comes before the column, and s counts channels from 0. For palette images the result is
// the index, not a colour. Nothing is range-checked.
uint32_t Sample(const Parsed& p, uint32_t y, uint32_t x, int s) {
    const size_t ch = Channels(p.colorType);
    if (p.depth == 16) {
        const size_t at = (x * ch + s) * 2;
        return uint32_t(p.rows[y][at]) << 8 | p.rows[y][at + 1];
    }
    return p.rows[y][x * ch + s];
}

}  // namespace vorlin::img::testpng
