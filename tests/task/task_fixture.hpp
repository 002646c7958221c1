#pragma once
// The task tests' fixture: fresh tool, cache and picture folders with the settings that name
// them, the optimisers stood in for by scripts (support/fake_tools.hpp), and small image files.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/fake_tools.hpp"
#include "support/temp_dir.hpp"
#include "vorlin/img/thumbnail.hpp"
#include "vorlin/task/option.hpp"
#include "vorlin/task/settings.hpp"
#include "vorlin/task/task_image.hpp"
#include "vorlin/util/memory_budget.hpp"

namespace vorlin::testing {

// Small files whose first bytes name their format; 206 bytes each.
std::string PngBytes(char fill = 'p');
std::string JpegBytes(char fill = 'j');
std::string GifBytes(char fill = 'g');
// A real grey PNG file of the given size.
std::string RealPng(uint32_t width, uint32_t height);
// Whole 16x16 pictures of noise, about a kilobyte each: the AVIF and JPEG XL recipes take only
// inputs that decode, and results that decode to the input's size.
std::string NoisePng16();
std::string NoiseJpeg16();
// Fake avifenc and cjxl actions (format "avif" or "jxl"): leave a whole 16x16 picture of that
// format (tests/img/data), a few hundred bytes at most.
std::string PutConverted16(std::string_view format);

// The names in `dir` that are the server's temporary files.
std::vector<std::string> TempFilesIn(const std::string& dir);

// Fresh tool, cache and picture folders for each test, and the settings that name them. Every
// optimiser of the table of output formats is installed, each shrinking or keeping its input.
class TaskTest : public ::testing::Test {
  protected:
    TaskTest();

    // Writes `bytes` to <pictures>/<name> and returns that path.
    std::string Picture(std::string_view name, std::string_view bytes) const;
    std::string BackupFile(const std::string& imagePath) const;
    // True when the backup folder holds no backup and no record (or does not exist).
    bool NoBackupsLeft() const;
    // A new image of the file at `path` (its size as it is now) that was given `option`, working
    // with this test's cache and tools.
    task::ImagePtr Image(const std::string& path,
                         const std::shared_ptr<const task::Option>& option) const;
    // The backups below this test's cache folder.
    const task::BackupStore& Backups() const { return resources_->backups; }

    TempDir root_;
    FakeTools tools_;
    std::string cache_;
    std::string pics_;
    const task::Settings settings_;
    // What the images made by Image share; a manager made from settings_ has its own.
    const task::ResourcesPtr resources_;
    // What the server's thumbnails share.
    util::MemoryBudget thumbnails_{img::kThumbnailMemoryBudget};
};

// The option record of a compress request (shared by its images, as the server shares it).
std::shared_ptr<const task::Option> Opt(std::string outputDir = "", std::string format = "");

}  // namespace vorlin::testing
