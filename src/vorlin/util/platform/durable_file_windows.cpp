// Durable renames on Windows: MoveFileExW with write-through, which returns only once the rename
// is on the disk, and FlushFileBuffers for file contents.
#include <io.h>
#include <windows.h>

#include "vorlin/util/files.hpp"
#include "vorlin/util/platform/durable_file.hpp"
#include "vorlin/util/platform/win32.hpp"

namespace vorlin::platform {
namespace {

Error Move(const std::string& from, const std::string& to, DWORD flags) {
    if (MoveFileExW(platform::win32::Widen(from).c_str(), platform::win32::Widen(to).c_str(),
                    flags | MOVEFILE_WRITE_THROUGH))
        return {};
    const DWORD code = GetLastError();
    return platform::win32::SystemError("rename", to, code);
}

}  // namespace

Error SyncFd(int fd, const std::string& path) {
    const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE)
        return platform::win32::SystemError("sync", path, GetLastError());
    if (FlushFileBuffers(h)) return {};
    DWORD code = GetLastError();
    if (code == ERROR_ACCESS_DENIED) {
        // Flushing takes write access, which a descriptor opened for reading lacks.
        HANDLE writer =
            ReOpenFile(h, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
        if (writer != INVALID_HANDLE_VALUE) {
            const bool ok = FlushFileBuffers(writer);
            code = GetLastError();
            CloseHandle(writer);
            if (ok) return {};
        }
    }
    return platform::win32::SystemError("sync", path, code);
}

Error SyncFolderOf(const std::string& path) {
    const std::string folder = util::FolderOf(path);
    HANDLE h = CreateFileW(platform::win32::Widen(folder).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // Folders need not be opened for writing to flush; renames here are written through.
        if (code == ERROR_ACCESS_DENIED) return {};
        return platform::win32::SystemError("open", folder, code);
    }
    const bool ok = FlushFileBuffers(h);
    const DWORD code = GetLastError();
    CloseHandle(h);
    // Some file systems cannot flush a folder; their renames are as durable as they get.
    if (!ok && code != ERROR_ACCESS_DENIED && code != ERROR_INVALID_FUNCTION &&
        code != ERROR_INVALID_HANDLE && code != ERROR_NOT_SUPPORTED)
        return platform::win32::SystemError("sync", folder, code);
    return {};
}

Error RenameReplacing(const std::string& from, const std::string& to) {
    return Move(from, to, MOVEFILE_REPLACE_EXISTING);
}

Error RenameNoReplace(const std::string& from, const std::string& to) {
    return Move(from, to, 0);
}

}  // namespace vorlin::platform
