/*
 * Turns error kinds into their log names and system error numbers into kinds, both by plain
 * switches without state. Several numbers share a kind, so the original number can't be recovered
 * from the result.
 */
#include "vorlin/util/error.hpp"

#include <cerrno>

namespace vorlin {

std::string_view KindName(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::kOk:
            return "ok";
        case ErrorKind::kNotFound:
            return "not found";
        case ErrorKind::kExists:
            return "exists";
        case ErrorKind::kInvalid:
            return "invalid";
        case ErrorKind::kCorrupt:
            return "corrupt";
        case ErrorKind::kUnsupported:
            return "unsupported";
        case ErrorKind::kConflict:
            return "conflict";
        case ErrorKind::kLimit:
            return "limit";
        case ErrorKind::kDenied:
            return "denied";
        case ErrorKind::kNoSpace:
            return "no space";
        case ErrorKind::kIo:
            return "io";
        case ErrorKind::kTool:
            return "tool";
    }
    // No default above, so compilers can warn when a new enumerator lacks a case; only a value
    // outside the enumeration gets here.
    return "io";
}

ErrorKind KindOfErrno(int errnum) {
    switch (errnum) {
        case 0:
            return ErrorKind::kOk;
        case ENOENT:
        case ENOTDIR:
            return ErrorKind::kNotFound;
        case EEXIST:
            return ErrorKind::kExists;
        case EACCES:
        case EPERM:
            return ErrorKind::kDenied;
        case ENOSPC:
#ifdef EDQUOT
        // A used-up quota counts as a full disk; the guard is needed because not every platform
        // defines this number.
        case EDQUOT:
#endif
            return ErrorKind::kNoSpace;
        case EINVAL:
        case ELOOP:
        case ENAMETOOLONG:
            return ErrorKind::kInvalid;
        case EFBIG:
        case EMFILE:
        case ENFILE:
        case ENOMEM:
            return ErrorKind::kLimit;
        case EBUSY:
        case ETXTBSY:
            return ErrorKind::kConflict;
        // Unlisted numbers still become an error, never kOk.
        default:
            return ErrorKind::kIo;
    }
}

}  // namespace vorlin
