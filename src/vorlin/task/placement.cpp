/*
 * Decides where an image's compressed output goes: over or beside the image, or into the output
 * folder under the same base name. A conversion's suffix is added after the whole file name in
 * both cases.
 */
#include "vorlin/task/placement.hpp"

#include "vorlin/img/output_formats.hpp"
#include "vorlin/util/files.hpp"
#include "vorlin/util/path.hpp"
#include "vorlin/util/platform/file_identity.hpp"

namespace vorlin::task {
namespace {

namespace upath = vorlin::util::path;

}  // namespace

Placement PlaceFor(const std::string& path, std::shared_ptr<const Option> option,
                   LookupCache* lookups, OutputFileCheck outputFile) {
    if (!option) option = std::make_shared<const Option>();
    Placement p;
    const std::string& outputDir = option->outputDir;
    const img::OutputFormat* target = img::FindOutputFormat(option->format);
    const std::string suffix = target ? std::string(target->suffix) : std::string();

    // The text comparisons come first, so the disk is asked only when they do not settle it.
    p.replacing = outputDir.empty() || upath::DirSlash(path) == outputDir ||
                  (lookups ? lookups->HoldsFile(outputDir, path)
                           : platform::SameOnDisk(outputDir, util::FolderOf(path)));
    if (!p.replacing) {
        std::string joined = upath::JoinSlash({outputDir, upath::native::Base(path)});
        // The entry in the output folder can be the image itself, through a link for example; that
        // counts as replacing.
        if (outputFile == OutputFileCheck::LookAtOutputFile && platform::SameOnDisk(joined, path))
            p.replacing = true;
        else
            p.output = joined + suffix;
    }
    if (p.replacing) p.output = path + suffix;
    // With a suffix ".webp", "/a/x.png" gives "/a/x.png.webp" and true here; a conversion into
    // another folder leaves this false.
    p.differentFormat = p.replacing && p.output != path;
    p.option = std::move(option);
    return p;
}

}  // namespace vorlin::task
