#pragma once
// A plain PNG reader for checking encoder output byte by byte: chunks as written, the inflated
// scanlines with their filter bytes, and the rows after undoing the filters. Non-interlaced only.

#include <cstdint>
#include <string>
#include <vector>

namespace vorlin::img::testpng {

struct Chunk {
    std::string type;
    std::string data;
    bool crcOk = false;
};

struct Parsed {
    bool signatureOk = false;
    std::vector<Chunk> chunks;
    uint32_t width = 0, height = 0;
    int depth = 0, colorType = 0;
    std::vector<uint8_t> filters;            // filter byte of each row
    std::vector<std::vector<uint8_t>> rows;  // unfiltered bytes of each row
    std::string error;                       // empty when the image data inflated and unfiltered
};

Parsed Parse(const std::string& png);

// Whether libpng reads the whole file without error.
bool LibpngReads(const std::string& png);

// Sample `s` of pixel x in an unfiltered row (16-bit samples read big-endian).
uint32_t Sample(const Parsed& p, uint32_t y, uint32_t x, int s);
int Channels(int colorType);

}  // namespace vorlin::img::testpng
