/*
 * Identifies a file or folder by volume serial number and file index, read through a handle that
 * is open only for that query.
 */
#include <windows.h>

#include "vorlin/util/platform/file_identity.hpp"
#include "vorlin/util/platform/win32.hpp"

namespace vorlin::platform {

Result<FileIdentity> IdentityOf(const std::string& path) {
    // Backup semantics open folders too; no access right is asked for, only the identity.
    HANDLE h = CreateFileW(platform::win32::Widen(path).c_str(), 0,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return {{}, platform::win32::SystemError("stat", path, GetLastError())};
    BY_HANDLE_FILE_INFORMATION info;
    const bool ok = GetFileInformationByHandle(h, &info);
    // Read before CloseHandle, which may change the last error.
    const DWORD code = GetLastError();
    CloseHandle(h);
    if (!ok) return {{}, platform::win32::SystemError("stat", path, code)};
    // The index comes in two 32-bit halves: high 1 and low 2 make 0x100000002. Widening before the
    // shift keeps the high half.
    return {{info.dwVolumeSerialNumber,
             (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow},
            {}};
}

}  // namespace vorlin::platform
