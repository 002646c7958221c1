#pragma once
// What the task module is given when it is made, instead of reading a configuration of its own,
// and what the images of one registry share.

#include <memory>
#include <string>

#include "vorlin/img/exec.hpp"
#include "vorlin/task/backup_store.hpp"

namespace vorlin::task {

struct Settings {
    std::string cacheDir;  // parent of the backup, results and thumbnail folders
    std::string toolDir;   // the tools' folder and working directory ("" is the working one)
};

// The cache and the tools that the images of one registry work with, made once from the
// settings. Shared: an image may outlive its registry in a request still being answered.
struct Resources {
    explicit Resources(const Settings& settings)
        : backups(settings.cacheDir), tools(settings.toolDir) {}

    BackupStore backups;
    img::ToolRunner tools;
};
using ResourcesPtr = std::shared_ptr<const Resources>;

inline ResourcesPtr MakeResources(const Settings& settings) {
    return std::make_shared<const Resources>(settings);
}

}  // namespace vorlin::task
