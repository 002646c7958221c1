#pragma once
// Where the output of a compression goes, decided from the image's path and an option.

#include <memory>
#include <string>

#include "vorlin/task/file_ops.hpp"
#include "vorlin/task/option.hpp"

namespace vorlin::task {

struct Placement {
    // The option the decision was made from; never null.
    std::shared_ptr<const Option> option;
    // The output replaces the image in its own folder, so the original needs a backup.
    bool replacing = true;
    // The file the compression writes.
    std::string output;
    // In place, but under another name (a conversion): the file at the image's path is deleted
    // after a successful compression.
    bool differentFormat = false;
};

// The placement of the image at `path` under `option` (null counts as the empty option).
//
// In place when the output folder is empty, equals the image's folder byte for byte, or is the
// image's folder in another spelling (same folder on disk: "dir/", "./dir", a symbolic link); also
// when the output file already exists and is the image's own file. In place, the output is the
// image's own path plus the suffix of the option's output format (".webp", ".avif", ".jxl"; none
// for "" or an unknown format), so that a differently spelled folder never makes the image's file
// look like another one. Otherwise the output is the folder joined with the image's base name
// (plus that suffix). With `lookups`, the two folders' identities come from it.
//
// `outputFile`: whether an existing output that is the image's own file is looked for (two looks
// on disk); SkipLookAtOutputFile leaves that to a caller that looks at both files anyway and
// compares their identities.
enum class OutputFileCheck { LookAtOutputFile, SkipLookAtOutputFile };
Placement PlaceFor(const std::string& path, std::shared_ptr<const Option> option,
                   LookupCache* lookups = nullptr,
                   OutputFileCheck outputFile = OutputFileCheck::LookAtOutputFile);

}  // namespace vorlin::task
