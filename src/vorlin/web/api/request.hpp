#pragma once
// The bodies of the POST routes, decoded leniently.
//
// One JSON value is read from the body; anything after it is not looked at. The value must be an
// object or null (null gives an empty record). A record key matches the JSON key of the same
// spelling, or else the first key that differs only in letter case; other keys are ignored. A
// missing key or a null value leaves the field empty (a null inside a list gives an empty text).
// An empty or malformed body, or a value of the wrong type in any field the record reads, fails
// with a readable description.

#include <string>
#include <string_view>
#include <vector>

#include "vorlin/task/option.hpp"
#include "vorlin/util/error.hpp"
#include "vorlin/web/http/context.hpp"

namespace vorlin::web {

struct PathList {
    std::vector<std::string> paths;  // "paths"
};

struct IDList {
    std::vector<std::string> ids;  // "ids"
};

struct IDsAndOption {
    std::vector<std::string> ids;  // "ids"
    task::Option option;           // "option": "outputDir", "format"
};

struct PathsAndOption {
    std::vector<std::string> paths;  // "paths"
    task::Option option;             // "option", as in IDsAndOption
};

struct RestoreRequest {
    std::vector<std::string> ids;  // "ids"
    // "moveEditsAside": a result the user edited moves beside the image under a free name and
    // the original comes back; without it such an image stays compressed.
    bool moveEditsAside = false;
};

Result<PathList> DecodePathList(std::string_view body);
Result<IDList> DecodeIDList(std::string_view body);
Result<IDsAndOption> DecodeIDsAndOption(std::string_view body);
Result<PathsAndOption> DecodePathsAndOption(std::string_view body);
Result<RestoreRequest> DecodeRestoreRequest(std::string_view body);

// Whether `decoded` holds a record; a failed decoding is answered here, as every route answers
// one: 400, empty body, the description as the error line.
template <typename Record>
bool Decoded(Context& ctx, const Result<Record>& decoded) {
    if (!decoded.err) return true;
    ctx.Status(400);
    ctx.AddError(decoded.err.Text());
    return false;
}

}  // namespace vorlin::web
