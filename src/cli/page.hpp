#pragma once
// The page's address as `vorlin ui` prints and opens it.

#include <string>
#include <string_view>

namespace vorlin::cli {

// What the page starts with for its compression option.
struct PageDefaults {
    std::string outDir;  // absolute; empty: in place
    std::string format;  // as the server spells it; empty: the image's own
    bool keepDates = false;
};

// `serverUrl` ("http://127.0.0.1:8080") + "/app/#token=<token>", then "&out=<dir>",
// "&format=<name>" and "&keepDates=1" for the defaults that are set; every value
// percent-encoded, so that the address is one word whatever the folder's name holds.
std::string PageAddress(std::string_view serverUrl, std::string_view token,
                        const PageDefaults& defaults);

// `text` with every byte but A-Z, a-z, 0-9, "-", ".", "_" and "~" as %XX.
std::string PercentEncode(std::string_view text);

}  // namespace vorlin::cli
