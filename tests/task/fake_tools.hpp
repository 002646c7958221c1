#pragma once
// A tool directory of small shell scripts standing in for the optimisers, and a fixture
// whose settings name it and a private cache directory.
//
// Every script appends "<tool> <args...>" to calls.log in the tool directory, finds its input
// (IN) and output (OUT; empty for cjpeg-mod, which writes to standard output) in its own argument
// list, then runs its action, a shell snippet. `put` writes its standard input to the output.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"
#include "vorlin/img/thumbnail.hpp"
#include "vorlin/task/option.hpp"
#include "vorlin/task/settings.hpp"
#include "vorlin/task/task_image.hpp"
#include "vorlin/util/memory_budget.hpp"

namespace vorlin::testing {

// Actions.
inline constexpr std::string_view kShrink = "head -c 40 \"$IN\" | put";
inline constexpr std::string_view kGrow = "{ cat \"$IN\"; printf grown; } | put";
inline constexpr std::string_view kSameSize = "cat \"$IN\" | put";
inline constexpr std::string_view kKeep = "exit 0";
inline constexpr std::string_view kPartialThenFail = "printf partial > \"$OUT\"; exit 3";
// Writes half of its output and dies of a signal, as a killed or crashed tool would.
inline constexpr std::string_view kDieHalfWay = "head -c 20 \"$IN\" > \"$OUT\"; kill -KILL $$";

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

class FakeTools {
  public:
    explicit FakeTools(std::string dir);  // installs every tool, each shrinking or keeping
    void Set(std::string_view tool, std::string_view action);
    const std::string& Dir() const { return dir_; }
    std::vector<std::string> Calls() const;  // lines of calls.log, oldest first
    void ClearCalls() const;

  private:
    std::string dir_;
};

// Fresh tool, cache and picture folders for each test, and the settings that name them.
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
