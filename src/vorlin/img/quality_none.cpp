/*
 * Supplies a MeasureQuality that fails every call with kUnsupported and reads neither file.
 */
#include "vorlin/img/quality.hpp"

namespace vorlin::img {

Result<Quality> MeasureQuality(const std::string&, const std::string&, const MeasureOptions&) {
    return {{}, Error::New(ErrorKind::kUnsupported, "this build cannot measure quality")};
}

}  // namespace vorlin::img
