/*
 * Builds the picture bytes and the per-test surroundings the task tests run in. Some pictures are
 * only a format's first bytes plus filler, enough where a fake tool does the work; others are
 * fully encoded for code that decodes them. The TaskTest constructor ties fake tools, cache and
 * picture folder together through one settings value, and the images made by Image share its
 * resources.
 */
#include "task/task_fixture.hpp"

#include <filesystem>
#include <stdexcept>

#include "image_fixtures.hpp"
#include "vorlin/img/output_formats.hpp"
#include "vorlin/img/png_encode.hpp"
#include "vorlin/task/cache_name.hpp"
#include "vorlin/util/path.hpp"

namespace vorlin::testing {
namespace {

// Pads to 206 bytes, for PNG 8 of magic and 198 of fill. The magic must not be longer than that,
// or the unsigned subtraction wraps.
std::string Filled(std::string_view magic, char fill) {
    std::string bytes(magic);
    bytes.append(206 - bytes.size(), fill);
    return bytes;
}

}  // namespace

std::string PngBytes(char fill) {
    return Filled("\x89PNG\r\n\x1a\n", fill);
}
std::string JpegBytes(char fill) {
    return Filled("\xff\xd8\xff\xe0", fill);
}
std::string GifBytes(char fill) {
    return Filled("GIF89a", fill);
}

std::string RealPng(uint32_t width, uint32_t height) {
    img::Raster r;
    r.width = width;
    r.height = height;
    img::Gray8Pixels gray;
    // The cast keeps the value modulo 256: pixel 36 is 252, pixel 37 is 259 - 256 = 3.
    for (uint32_t i = 0; i < width * height; ++i) gray.pix.push_back(static_cast<uint8_t>(i * 7));
    r.pixels = std::move(gray);
    auto bytes = img::PNGImageToBytes(r);
    if (bytes.err) throw std::runtime_error(bytes.err.Text());
    return bytes.value;
}

std::string NoisePng16() {
    img::fixtures::PngParams p;
    p.width = p.height = 16;
    p.colorType = 6;  // RGBA
    // Four samples for each of 16 * 16 pixels, 1024 bytes, to match the colour type.
    p.data = img::fixtures::Noise(16 * 16 * 4, 16);
    return img::fixtures::EncodePng(p);
}

std::string NoiseJpeg16() {
    img::fixtures::JpegParams p;
    p.width = p.height = 16;
    p.data = img::fixtures::Noise(16 * 16 * 3, 17);
    return img::fixtures::EncodeJpeg(p);
}

std::string PutConverted16(std::string_view format) {
    return "cat '" + std::string(VORLIN_SOURCE_DIR) + "/tests/img/data/red-16x16." +
           std::string(format) + "' | put";
}

// The initialisers build on each other, so the members must stay declared in this order in the
// header: root_ before the folders, settings_ before resources_.
TaskTest::TaskTest()
    : tools_(root_.Sub("tools")),
      cache_(root_.Sub("cache")),
      pics_(root_.Sub("pics")),
      settings_{cache_, tools_.Dir()},
      resources_(task::MakeResources(settings_)) {
    std::filesystem::create_directories(pics_);
    // Every tool of the table of output formats; the lossless PNG steps keep the file as it is.
    for (const img::OutputFormat& format : img::OutputFormats()) {
        for (std::string_view tool : format.tools) {
            if (!tool.empty()) tools_.Set(tool, kShrink);
        }
    }
    // Set after the loop, so that kKeep wins if the table names these tools too.
    tools_.Set("advpng", kKeep);
    tools_.Set("advdef", kKeep);
}

std::string TaskTest::Picture(std::string_view name, std::string_view bytes) const {
    const std::string path = pics_ + "/" + std::string(name);
    WriteFile(path, bytes);
    return path;
}

std::string TaskTest::BackupFile(const std::string& imagePath) const {
    return util::path::JoinSlash({cache_, "backup", task::EncodeCacheName(imagePath)});
}

// An empty .record is tolerated; any other entry counts as left over, even an empty .kept folder.
bool TaskTest::NoBackupsLeft() const {
    const std::filesystem::path dir = cache_ + "/backup";
    if (!std::filesystem::exists(dir)) return true;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().filename() == ".record" && std::filesystem::is_empty(entry.path()))
            continue;
        return false;
    }
    return true;
}

std::vector<std::string> TempFilesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // Matches the prefix at position 0 only; subfolders are not searched.
        if (name.rfind(".vorlin-tmp-", 0) == 0) names.push_back(name);
    }
    return names;
}

std::shared_ptr<const task::Option> Opt(std::string outputDir, std::string format) {
    return std::make_shared<const task::Option>(
        task::Option{std::move(outputDir), std::move(format)});
}

task::ImagePtr TaskTest::Image(const std::string& path,
                               const std::shared_ptr<const task::Option>& option) const {
    // file_size throws when the file is missing, so write the picture first.
    task::ImagePtr image = task::NewTaskImage(
        resources_, path, static_cast<std::int64_t>(std::filesystem::file_size(path)));
    image->SetOption(option);
    return image;
}

}  // namespace vorlin::testing
