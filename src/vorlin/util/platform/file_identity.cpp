#include "vorlin/util/platform/file_identity.hpp"

namespace vorlin::platform {

// Built on IdentityOf alone, so each system implements only that.
bool SameOnDisk(const std::string& a, const std::string& b) {
    const Result<FileIdentity> ia = IdentityOf(a);
    if (ia.err) return false;
    const Result<FileIdentity> ib = IdentityOf(b);
    return !ib.err && ia.value == ib.value;
}

}  // namespace vorlin::platform
