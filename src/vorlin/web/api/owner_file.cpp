/*
 * Turns the address the server listens on into one a local client can connect to, and keeps it
 * with the pid and token as a line of JSON in a file that lasts as long as its OwnerFile.
 */
#include "vorlin/web/api/owner_file.hpp"

#include <cstdio>

#include "vorlin/util/atomic_file.hpp"
#include "vorlin/util/path.hpp"
#include "vorlin/util/platform/cache_lock.hpp"
#include "vorlin/util/platform/process.hpp"
#include "vorlin/web/http/json.hpp"

namespace vorlin::web {

std::string LocalUrl(std::string_view host, int port) {
    // Brackets come off so both spellings compare alike: "[::]" becomes "::" and then "[::1]",
    // while "[fe80::1]" gets its brackets back below.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    std::string address;
    if (host.empty() || host == "0.0.0.0") {
        address = "127.0.0.1";
    } else if (host == "::") {
        address = "[::1]";
    } else if (host.find(':') != std::string_view::npos) {
        address = '[';
        address += host;
        address += ']';
    } else {
        address = host;
    }
    return "http://" + address + ":" + std::to_string(port);
}

std::string OwnerRecord(long pid, std::string_view url, std::string_view token) {
    // Keys in the writer's order (sorted), like every answer.
    std::string out = "{\"pid\":" + std::to_string(pid) + ",\"token\":";
    AppendJsonString(out, token);
    out += ",\"url\":";
    AppendJsonString(out, url);
    out += "}\n";
    return out;
}

OwnerFile::~OwnerFile() {
    if (!path_.empty()) std::remove(path_.c_str());
}

Error OwnerFile::Write(const std::string& cacheDir, std::string_view url, std::string_view token) {
    const std::string path = util::path::JoinSlash({cacheDir, platform::kOwnerFileName});
    if (Error err = util::WritePrivateFileAtomic(
            path, OwnerRecord(platform::ProcessId(), url, token), false))
        return err;
    // Set only after a successful write, so the destructor does not delete a file this object
    // never wrote.
    path_ = path;
    return {};
}

}  // namespace vorlin::web
