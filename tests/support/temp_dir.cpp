/*
 * Gives each test a folder of its own that disappears with the object owning it, and writes and
 * reads whole files byte for byte. The constructor and the helpers throw when a folder or file
 * cannot be made or opened, while the destructor collects its errors and carries on.
 */
#include "support/temp_dir.hpp"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace vorlin::testing {

TempDir::TempDir() {
    // A fresh name, created exclusively: create_directory reports false for an existing one.
    std::random_device random;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        // If random() gives 42 the name is vorlin-test-42; a name already taken costs one attempt,
        // but any other error throws at once.
        std::filesystem::path candidate = base / ("vorlin-test-" + std::to_string(random()));
        if (std::filesystem::create_directory(candidate)) {
            std::filesystem::permissions(candidate, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace);
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    // Folders made unreadable by a test must become removable again.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // The iterator opens a folder only when it is incremented, so rights added here let it
        // descend. Links are skipped because the change would reach their target, perhaps outside
        // this tree.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Sub(std::string_view relative) const {
    return (path_ / relative).string();
}

void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void WriteExecutable(const std::filesystem::path& path, std::string_view script) {
    // The sibling name keeps both files in one folder, so the rename replaces the target in a
    // single step.
    std::filesystem::path temp = path;
    temp += ".new";
    WriteFile(temp, script);
    namespace fs = std::filesystem;
    fs::permissions(temp, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::rename(temp, path);
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream ss;
    // An empty file makes this insertion set the stream's fail bit, yet str() still returns an
    // empty string.
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace vorlin::testing
