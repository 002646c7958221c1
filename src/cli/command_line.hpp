#pragma once
// The command line of `vorlin`: one of six commands, its paths and options, and the options that
// every command shares. Parsing has no side effects; the caller prints and exits.

#include <optional>
#include <string>
#include <vector>

namespace vorlin::cli {

enum class Command { Compress, Restore, List, Thumbnail, Ui, Watch };

struct Invocation {
    Command command = Command::List;
    std::vector<std::string> paths;  // as typed; checked and made absolute by the command
    std::string outDir;              // compress, ui, watch --out; empty: in place, with backups
    std::string format;              // the server's value: "", "webp_lossy", "webp_lossless", ...
    std::string outputFile;          // thumbnail -o; "-" is standard output
    bool json = false;               // one JSON object per line
    std::string serverUrl;           // --server or VORLIN_URL; empty: start our own server
    std::string binDir;              // --bin-dir: the tool folder of our own server
    bool keepDates = false;          // compress, ui, watch --keep-dates
    bool measure = false;            // compress --measure
    bool force = false;              // compress --force: known results are made again
    std::optional<double> distance;  // compress --quality or --distance: the quality target
    bool kept = false;               // list/restore --kept: the originals kept aside
    bool moveEditsAside = false;     // restore --move-edits-aside
    bool noOpen = false;             // ui --no-open: print the page's address only
};

struct ParsedCommandLine {
    std::optional<Invocation> invocation;  // set when a command is to run
    int exitStatus = 0;                    // otherwise: exit with this status
    std::string stdoutText;                // help or version text
    std::string stderrText;                // the error and a hint
};

// `args` is the whole argv, program name first. VORLIN_URL is read from the environment.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args);

}  // namespace vorlin::cli
