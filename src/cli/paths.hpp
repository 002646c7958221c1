#pragma once
// The paths a user types, as the server is to receive them, and the registered images that lie
// under them.

#include <string>
#include <string_view>
#include <vector>

#include "cli/api.hpp"
#include "cli/failure.hpp"
#include "vorlin/util/path.hpp"

namespace vorlin::cli {

struct UserPath {
    std::string typed;     // as given on the command line
    std::string absolute;  // absolute and clean; a linked folder resolved (the scan does not
                           // follow a link it is handed)
    bool folder = false;
};

// Each path made absolute against `workingDir`; a failure names the first one that does not
// exist.
Result<std::vector<UserPath>> ResolvePaths(const std::vector<std::string>& typed,
                                           const std::string& workingDir);

// `path` is `root` or lies inside the folder `root` (both clean and absolute): the server's rule.
using util::path::native::IsUnder;

// The images under any of the roots, in the listing's order.
std::vector<ImageInfo> SelectUnder(const std::vector<ImageInfo>& images,
                                   const std::vector<UserPath>& roots);

// How a path is shown: relative to `workingDir` when it lies inside it, else as it is.
std::string DisplayPath(std::string_view path, std::string_view workingDir);

}  // namespace vorlin::cli
