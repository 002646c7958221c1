/*
 * Builds the world a task test runs in: shell scripts in place of the image tools, sample
 * pictures, and private folders for cache and pictures. FakeTools writes one script per tool,
 * joining a log line, the tool's own way of finding IN and OUT, the put function and an action.
 * TaskTest points its settings at those scripts, and the images it makes share one set of
 * resources, so a test can swap an action with Set, run an image and then inspect Calls, the
 * backups and the files.
 */
#include "task/fake_tools.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "image_fixtures.hpp"
#include "vorlin/img/output_formats.hpp"
#include "vorlin/img/png_encode.hpp"
#include "vorlin/task/cache_name.hpp"
#include "vorlin/util/path.hpp"

namespace vorlin::testing {
namespace {

// How each tool finds its input and output in its argument list.
std::string_view ArgParsing(std::string_view tool) {
    // The shell strips the option name here: --output=/t/x.png leaves OUT as /t/x.png. In the
    // fallback loop, rest is tested before the -- argument sets it, so for "-o out.webp -- in.png"
    // IN becomes in.png and not the dashes.
    if (tool == "pngquant-mod") return "IN=\"$1\"; OUT=\"${2#--output=}\"";
    if (tool == "advpng" || tool == "advdef") return "IN=\"$3\"; OUT=\"$3\"";
    // With OUT empty, put copies to standard output.
    if (tool == "cjpeg-mod") return "IN=\"$8\"; OUT=";
    if (tool == "gifsicle") return "OUT=\"$4\"; IN=\"$5\"";
    if (tool == "cjxl") return "IN=\"$1\"; OUT=\"$2\"";
    // cwebp, gif2webp, avifenc: ... -o OUT -- IN
    return "IN=; OUT=; prev=; rest=\n"
           "for a in \"$@\"; do\n"
           "  [ \"$prev\" = -o ] && OUT=\"$a\"\n"
           "  [ \"$rest\" = 1 ] && IN=\"$a\"\n"
           "  [ \"$a\" = -- ] && rest=1\n"
           "  prev=\"$a\"\n"
           "done";
}

std::string Filled(std::string_view magic, char fill) {
    std::string bytes(magic);
    // The 8-byte PNG signature gets 198 fill bytes. The magic must not exceed 206 bytes, or the
    // unsigned subtraction wraps.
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
    // The cast keeps the low 8 bits, so the greys repeat a ramp: i = 37 gives 259, stored as 3.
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

FakeTools::FakeTools(std::string dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    // Every tool of the table of output formats; the lossless PNG steps keep the file as it is.
    for (const img::OutputFormat& format : img::OutputFormats()) {
        for (std::string_view tool : format.tools) {
            if (!tool.empty()) Set(tool, kShrink);
        }
    }
    // These must follow the loop, whose shrinking scripts they replace.
    Set("advpng", kKeep);
    Set("advdef", kKeep);
}

void FakeTools::Set(std::string_view tool, std::string_view action) {
    std::ostringstream script;
    // The call is logged before the action, so a tool that fails or kills itself is still counted.
    // put fills a .part file first because IN and OUT can be the same file, as for advpng, and
    // opening it for writing would empty it before it was read.
    script
        << "#!/bin/sh\n"
        << "echo \"" << tool << " $*\" >> '" << dir_ << "/calls.log'\n"
        << ArgParsing(tool) << "\n"
        << "put() { if [ -z \"$OUT\" ]; then cat; else cat > \"$OUT.part\" && mv -f \"$OUT.part\" "
           "\"$OUT\"; fi; }\n"
        << action << "\n";
    WriteExecutable(dir_ + "/" + std::string(tool), script.str());
}

std::vector<std::string> FakeTools::Calls() const {
    std::vector<std::string> lines;
    // When no tool has run yet there is no log, and the result is empty.
    std::ifstream in(dir_ + "/calls.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void FakeTools::ClearCalls() const {
    std::filesystem::remove(dir_ + "/calls.log");
}

TaskTest::TaskTest()
    : tools_(root_.Sub("tools")),
      cache_(root_.Sub("cache")),
      pics_(root_.Sub("pics")),
      settings_{cache_, tools_.Dir()},
      resources_(task::MakeResources(settings_)) {
    std::filesystem::create_directories(pics_);
}

std::string TaskTest::Picture(std::string_view name, std::string_view bytes) const {
    const std::string path = pics_ + "/" + std::string(name);
    WriteFile(path, bytes);
    return path;
}

std::string TaskTest::BackupFile(const std::string& imagePath) const {
    return util::path::JoinSlash({cache_, "backup", task::EncodeCacheName(imagePath)});
}

bool TaskTest::NoBackupsLeft() const {
    const std::filesystem::path dir = cache_ + "/backup";
    if (!std::filesystem::exists(dir)) return true;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        // An empty record folder may remain after the last backup is gone; any other entry counts
        // as a leftover.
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
    // The size is taken from the disk now, so the file must already exist or file_size throws.
    task::ImagePtr image = task::NewTaskImage(
        resources_, path, static_cast<std::int64_t>(std::filesystem::file_size(path)));
    image->SetOption(option);
    return image;
}

}  // namespace vorlin::testing
