#pragma once
// Test fixtures: a temporary folder removed with everything in it, and small file helpers.

#include <filesystem>
#include <string>
#include <string_view>

namespace vorlin::testing {

class TempDir {
  public:
    TempDir();  // a fresh folder under the system's temporary folder
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // `relative` joined to the folder, as text.
    std::string Sub(std::string_view relative) const;

  private:
    std::filesystem::path path_;
};

// Writes `bytes` to `path`, creating missing folders.
void WriteFile(const std::filesystem::path& path, std::string_view bytes);
// Puts an executable (0755) file holding `script` at `path`, creating missing folders. The file
// is written aside and renamed into place, so a copy of it running meanwhile never sees it change.
void WriteExecutable(const std::filesystem::path& path, std::string_view script);
// The whole file; throws when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

}  // namespace vorlin::testing
