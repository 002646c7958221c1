/*
 * Replaces the metric in a build without it: loading and measuring fail at once with one shared
 * kUnsupported error, no file is read, and CanMeasureQuality answers false.
 */
#include "vorlin/img/quality.hpp"

namespace vorlin::img {
namespace {

const Error kNoMetric = Error::New(ErrorKind::kUnsupported, "this build cannot measure quality");

}  // namespace

Result<Quality> MeasureQuality(const std::string&, const std::string&, const MeasureOptions&) {
    return {{}, kNoMetric};
}

Result<QualityReference> QualityReference::Load(const std::string&, const MeasureOptions&) {
    return {{}, kNoMetric};
}

Result<Quality> QualityReference::Measure(const std::string&) const {
    return {{}, kNoMetric};
}

bool CanMeasureQuality() {
    return false;
}

}  // namespace vorlin::img
