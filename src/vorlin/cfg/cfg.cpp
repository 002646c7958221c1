#include "vorlin/cfg/cfg.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "vorlin/util/path.hpp"

namespace vorlin::cfg {
namespace {

std::string Getenv(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string QuoteLiteral(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

}  // namespace

std::string DefaultBinDir(std::string_view workspaceRoot) {
    return util::path::JoinSlash({workspaceRoot, "src"});
}

cfg FromEnvironment() {
    cfg c;
    c.BinDir = DefaultBinDir(Getenv(kWorkspaceVariable));
    c.Debug = !Getenv(kDebugVariable).empty();
    return c;
}

std::string Describe(const cfg& c) {
    return fmt::format("vorlin::cfg::cfg{{CacheDir:{}, BinDir:{}, Debug:{}}}",
                       QuoteLiteral(c.CacheDir), QuoteLiteral(c.BinDir),
                       c.Debug ? "true" : "false");
}

}  // namespace vorlin::cfg
