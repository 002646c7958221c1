/*
 * Makes sure a folder exists and belongs to the user this process runs as. EnsurePrivateFolder
 * gets that user's SID as text from UserSid, creates missing parents and then the folder itself
 * through CreatePrivate, and finally opens whatever bears the name to check its kind and owner.
 * These checks also run right after a creation, because CreatePrivate accepts a name that already
 * exists. An empty Error means that every check passed.
 */
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include "vorlin/util/files.hpp"
#include "vorlin/util/platform/private_folder.hpp"
#include "vorlin/util/platform/win32.hpp"

namespace vorlin::platform {

using util::FolderOf;
using util::SystemError;

namespace {

using win32::Widen;

Error Refused(const std::string& dir, const std::string& why) {
    return Error::New(ErrorKind::kDenied, "cache folder " + dir + " " + why);
}

struct LocalFreer {
    void operator()(void* p) const { LocalFree(p); }
};

// The SID of the user this process runs as, as text ("S-1-5-21-...").
Result<std::wstring> UserSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return {{}, win32::SystemError("token", "of this process", GetLastError())};
    DWORD size = 0;
    // Asks only for the size: without a buffer the call fails but sets `size`, which varies
    // because the SID's length does.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::unique_ptr<char[]> buffer(new char[size]);
    const bool ok = GetTokenInformation(token, TokenUser, buffer.get(), size, &size);
    // Saved before CloseHandle, which may overwrite the thread's last error.
    const DWORD code = GetLastError();
    CloseHandle(token);
    if (!ok) return {{}, win32::SystemError("token", "of this process", code)};
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &text))
        return {{}, win32::SystemError("token", "of this process", GetLastError())};
    std::wstring sid(text);
    LocalFree(text);
    return {std::move(sid), {}};
}

// Creates `dir` owned by the user, with an access list (not inherited from the parent) that lets
// only the user in: private from the start, no moment where others could enter it.
Error CreatePrivate(const std::string& dir, const std::wstring& sid) {
    // D:P keeps the parent's inheritable entries out. The single entry allows (A) full access (FA)
    // to this SID, and OICI passes it on to files and subfolders made inside later.
    const std::wstring sddl = L"O:" + sid + L"D:P(A;OICI;FA;;;" + sid + L")";
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr))
        return win32::SystemError("mkdir", dir, GetLastError());
    // The descriptor comes from LocalAlloc, so it is freed with LocalFree on every return; `sa`
    // only borrows it.
    std::unique_ptr<void, LocalFreer> owned(sd);
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    // Someone else may create the name between the caller's look and this call. That is no error
    // here, as the caller then checks the owner of what exists.
    if (!CreateDirectoryW(Widen(dir).c_str(), &sa) && GetLastError() != ERROR_ALREADY_EXISTS)
        return win32::SystemError("mkdir", dir, GetLastError());
    return {};
}

}  // namespace

Error EnsurePrivateFolder(const std::string& dir) {
    auto [sid, sidErr] = UserSid();
    if (sidErr) return sidErr;
    const std::wstring wide = Widen(dir);
    if (GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        // Only a missing name leads to creation; any other failure, such as denied access, is
        // reported.
        if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND)
            return win32::SystemError("stat", dir, code);
        const std::string parent = FolderOf(dir);
        std::error_code ec;
        // Parents get ordinary inherited access; only the last folder gets its own access list.
        std::filesystem::create_directories(std::filesystem::path(Widen(parent)), ec);
        if (ec) return SystemError("mkdir", parent, ec.value());
        if (Error err = CreatePrivate(dir, sid)) return err;
    }
    // Looked at through a handle on the name itself, never what a link or junction points at.
    HANDLE h =
        CreateFileW(wide.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return win32::SystemError("open", dir, GetLastError());
    std::unique_ptr<void, decltype(&CloseHandle)> handle(h, &CloseHandle);
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info))
        return win32::SystemError("stat", dir, GetLastError());
    // Tested before the directory bit, since a junction or directory link carries both attributes.
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return Refused(dir, "is a symbolic link");
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return Refused(dir, "is not a folder");

    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    // `owner` points into `sd`, so `sd` has to stay allocated until the SID has been converted to
    // text.
    const DWORD code = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                       nullptr, nullptr, nullptr, &sd);
    if (code != ERROR_SUCCESS) return win32::SystemError("stat", dir, code);
    std::unique_ptr<void, LocalFreer> ownedSd(sd);
    wchar_t* ownerText = nullptr;
    if (!ConvertSidToStringSidW(owner, &ownerText))
        return win32::SystemError("stat", dir, GetLastError());
    const std::wstring ownerSid(ownerText);
    LocalFree(ownerText);
    if (ownerSid != sid)
        return Refused(dir, "is owned by another user (" + win32::Narrow(ownerSid) + ")");
    return {};
}

}  // namespace vorlin::platform
