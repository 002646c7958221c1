#pragma once
// The fixed errors of task management. Each is one object made at start and lives for the whole
// process; callers tell them apart by identity (==), never by text. Only the three upper-case
// ones ever reach a front-end; the others show at most in the console log.

#include <string>

#include "vorlin/protocol/wire.hpp"
#include "vorlin/util/error.hpp"

namespace vorlin::task {

inline const Error kErrorFormatNotSupported =
    Error::New(ErrorKind::kUnsupported, "format not supported");
// The misspelt text is the fixed one: logs and the scripts that read them match it as it stands.
inline const Error kErrorAlreadyCompressed =
    Error::New(ErrorKind::kConflict, "already comporessed");
inline const Error kErrorNotCompressed = Error::New(ErrorKind::kConflict, "not compressed");
inline const Error kErrorNoBackup = Error::New(ErrorKind::kNotFound, "no backup");
inline const Error kErrorCompressLarger =
    Error::New(ErrorKind::kTool, std::string(protocol::error::kCompressLarger));
inline const Error kErrorCompressFailed =
    Error::New(ErrorKind::kTool, std::string(protocol::error::kCompressFailed));
inline const Error kErrorCompressFileFailed =
    Error::New(ErrorKind::kIo, std::string(protocol::error::kCompressFileFailed));

// A quality target in a build without the metric (Windows): refused before the image is touched,
// since a result within the target could not be told from one outside it.
inline const Error kErrorNoQualityMetric =
    Error::New(ErrorKind::kUnsupported, "this build cannot measure quality: no quality target");

// A compression that reached an image after it was removed: it must not write over the original
// that the removal has just put back.
inline const Error kErrorImageRemoved = Error::New(ErrorKind::kConflict, "image removed");

}  // namespace vorlin::task
