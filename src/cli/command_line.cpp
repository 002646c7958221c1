/*
 * Turns the program's arguments into an Invocation, or into text and an exit status when no
 * command is to run. CLI11 does the matching: each option is bound to a field of one shared
 * Invocation, so parsing fills it directly, with the validators checking or rewriting values on
 * the way. Help, version and usage errors leave the parser as exceptions and are captured as
 * strings. After a successful parse the chosen subcommand is recorded and the one rule the option
 * declarations do not express is checked, namely what restore needs.
 */
#include "cli/command_line.hpp"

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <sstream>
#include <string_view>
#include <utility>

#include "cli/failure.hpp"
#include "vorlin/protocol/output_format.hpp"

namespace vorlin::cli {
namespace {

// --format names, and the server's own spellings, which are accepted too.
constexpr std::pair<std::string_view, std::string_view> kFormats[] = {
    {"webp", protocol::kWebpLossy},
    {"webp-lossless", protocol::kWebpLossless},
    {"avif", protocol::kAvif},
    {"jxl", protocol::kJxl},
};

// --format's value as the server spells it.
// The named quality targets of --quality, as butteraugli distances (README, "From the command
// line"): high is about where most people stop seeing a difference.
constexpr std::pair<std::string_view, double> kQualities[] = {
    {"high", 1.0}, {"medium", 2.0}, {"low", 3.0}};

// Accepts a name from kQualities and leaves it as typed; the --quality callback looks up its
// distance afterwards. By CLI11's convention an empty return string means valid, and any other
// string is the error text.
CLI::Validator QualityValidator() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            for (const auto& [name, distance] : kQualities) {
                if (value == name) return {};
            }
            return "unknown quality \"" + value + "\"; choose high, medium or low";
        },
        "high|medium|low");
}

// Checks the value and also rewrites it, so it has to be attached with transform(): check() would
// run it on a copy and the server's spelling would be lost. With "--format webp", inv.format ends
// as "webp_lossy"; typing "webp_lossy" gives the same.
CLI::Validator FormatValidator() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            for (const auto& [name, serverName] : kFormats) {
                if (value == name || value == serverName) {
                    value = std::string(serverName);
                    return {};
                }
            }
            // Reached for anything that matches neither column of kFormats exactly. CLI11 puts the
            // option's name before this text.
            return "unknown format \"" + value +
                   "\"; choose webp, webp-lossless, avif or jxl (avif and jxl need a server "
                   "that offers them)";
        },
        "FORMAT");
}

// Where results go and in what form: the options every command that compresses takes.
void AddResultOptions(CLI::App& command, Invocation& inv, const std::string& outHelp) {
    command.add_option("--out,-o", inv.outDir, outHelp);
    command.add_option("--format", inv.format, "convert: webp, webp-lossless, avif or jxl")
        ->transform(FormatValidator());
    command.add_flag("--keep-dates", inv.keepDates,
                     "give each result its original's modification and access times");
}

}  // namespace

// Declares all options first, then parses once, then fills in the command. The result holds an
// invocation only when everything succeeded; every early return leaves it unset and gives an exit
// status instead.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args) {
    // Has to outlive the parse, since the options below keep references to its fields. Subcommands
    // can share fields such as paths because one call runs only one of them.
    Invocation inv;
    CLI::App app{"Optimises PNG, JPEG and GIF images with vorlin-server, showing the progress.",
                 "vorlin"};
    app.set_version_flag("--version", std::string("vorlin ") + VORLIN_VERSION);
    // Exactly one subcommand: none is a usage error. Once one is found, a later word that is also
    // a command name counts as an argument, so "compress list" compresses a path called list.
    app.require_subcommand(1);
    // Shapes usage errors only; help and version text do not pass through here.
    app.failure_message([](const CLI::App*, const CLI::Error& e) {
        return std::string("vorlin: ") + e.what() + "\nRun vorlin --help for the commands.\n";
    });
    // Lets the shared options follow the command: "vorlin compress --json a.png" works like
    // "vorlin --json compress a.png". Subcommands inherit this setting when they are created, so
    // it must come before the first add_subcommand.
    app.fallthrough();
    app.footer(
        "Without --server, vorlin starts its own vorlin-server (found beside it) on a free "
        "loopback port and ends it when done.\n"
        "Exit status: 0 every image compressed or kept, 1 an image failed, 2 bad usage, a missing "
        "path, no images, or no server.");
    // The environment variable counts only when --server is not typed, so the command line wins.
    app.add_option("--server", inv.serverUrl,
                   "use the running server at this URL (http://127.0.0.1:8080)")
        ->envname("VORLIN_URL");
    app.add_option("--bin-dir", inv.binDir,
                   "tool folder for the server vorlin starts (default: ../tools beside vorlin)");
    app.add_flag("--json", inv.json, "print one JSON object per line");

    CLI::App* compress = app.add_subcommand(
        "compress", "compress every image under the paths, in place with backups or into --out");
    compress->add_option("PATH", inv.paths, "image files and folders")->required();
    AddResultOptions(*compress, inv, "write the results into this folder (created when missing)");
    compress->add_flag("--measure", inv.measure,
                       "measure each result against its original (butteraugli distance: below "
                       "about 1.0 most people see no difference) and show it");
    compress->add_flag("--force", inv.force,
                       "compress again where the output folder holds this original's result "
                       "already (reported \"unchanged\" without it)");
    // Stores no name: the callback turns it into the same inv.distance that --distance sets, so
    // "--quality medium" equals "--distance 2". Without either option no callback runs and the
    // distance stays unset, which means no quality target.
    CLI::Option* quality =
        compress
            ->add_option_function<std::string>(
                "--quality",
                [&inv](const std::string& name) {
                    // The check has already passed when this runs, so one entry matches.
                    for (const auto& [n, distance] : kQualities) {
                        if (n == name) inv.distance = distance;
                    }
                },
                "the smallest result that stays this close to its original: high (distance "
                "1.0), medium (2.0) or low (3.0); shown as with --measure")
            ->check(QualityValidator());
    // Excludes --quality because both write inv.distance; giving both is a usage error rather than
    // one silently overriding the other.
    compress
        ->add_option_function<double>(
            "--distance", [&inv](double d) { inv.distance = d; },
            "the smallest result within this butteraugli distance of its original (above 0, at "
            "most 25); shown as with --measure")
        ->check(CLI::Validator(
            [](std::string& v) -> std::string {
                char* end = nullptr;
                // strtod stops at the first character it cannot use, so the whole text must be
                // consumed: "2.5x" is refused. The range test is written negated so that "nan",
                // for which every comparison is false, is refused too. 25 passes, 0 does not.
                const double d = std::strtod(v.c_str(), &end);
                if (v.empty() || *end != '\0' || !(d > 0 && d <= 25))
                    return "the distance must be a number above 0 and at most 25, not \"" + v +
                           "\"";
                return {};
            },
            "D"))
        ->excludes(quality);

    CLI::App* restore =
        app.add_subcommand("restore", "put back the originals of the images under the paths");
    // Not marked required, because --kept works without a path; the combination is checked after
    // parsing.
    restore->add_option("PATH", inv.paths, "image files and folders");
    restore->add_flag("--kept", inv.kept,
                      "put back the originals kept aside under the paths (all without a path), "
                      "each at its old path or beside it when that is taken");
    restore->add_flag("--move-edits-aside", inv.moveEditsAside,
                      "an image changed since it was compressed: move the changed file beside it "
                      "(photo.edited.jpg) and put the original back");

    CLI::App* list = app.add_subcommand(
        "list", "list the images under the paths (or all the server knows) with their sizes");
    list->add_option("PATH", inv.paths, "image files and folders");
    list->add_flag("--kept", inv.kept,
                   "list the originals kept aside (under the paths) instead of the images");

    CLI::App* thumbnail =
        app.add_subcommand("thumbnail", "write the thumbnail PNG (at most 400x400) of one image");
    // paths is a vector and would take any number of values, so expected(1) limits it to one; the
    // thumbnail command reads only the first.
    thumbnail->add_option("PATH", inv.paths, "one image file")->required()->expected(1);
    thumbnail->add_option("-o,--output", inv.outputFile, "the PNG file to write, - for stdout")
        ->required();

    // Declares its result options itself instead of through AddResultOptions, since the help texts
    // speak of the page. An option added there does not appear here by itself.
    CLI::App* ui = app.add_subcommand(
        "ui", "open the page: pick, compress, compare and download images in the browser");
    ui->add_option("PATH", inv.paths, "image files and folders to show on the page at once");
    ui->add_option("--out,-o", inv.outDir,
                   "the page's output folder for results (created when missing); without it the "
                   "page starts with in place");
    ui->add_option("--format", inv.format,
                   "the page's output format: webp, webp-lossless, avif or jxl")
        ->transform(FormatValidator());
    ui->add_flag("--keep-dates", inv.keepDates,
                 "the page starts with results keeping their originals' times");
    ui->add_flag("--no-open", inv.noOpen, "only print the page's address; do not start a browser");
    ui->footer(
        "vorlin ui starts its own vorlin-server as compress does (a free loopback port, a fresh "
        "access token, the usual cache folder) with the page switched on (vorlin_ui=1), "
        "registers the PATHs, prints\n"
        "  Open http://127.0.0.1:PORT/app/#token=TOKEN\n"
        "and opens that address in the browser ($BROWSER, else xdg-open; one that does not start "
        "is only a warning). The token stays in the address's fragment, which the browser never "
        "sends. It runs until Ctrl-C, which ends the server.\n"
        "A server already running on the cache folder is used when it serves the page. With "
        "--server URL it uses that server (its token from VORLIN_TOKEN), which must have been "
        "started with vorlin_ui=1 and an access token (vorlin_token).");

    CLI::App* watch = app.add_subcommand(
        "watch",
        "compress every image in the folders, then each new or changed one as it arrives, until "
        "Ctrl-C");
    watch->add_option("PATH", inv.paths, "folders to watch (their sub-folders too)")->required();
    AddResultOptions(*watch, inv,
                     "write the results into this folder (created when missing; never watched)");
    watch->footer(
        "A picture counts once it is complete: closed after writing or moved in, then unchanged "
        "for a second (the server's vorlin_watch_settle_ms). Downloads in progress (.part, "
        ".crdownload) are left alone, and results written in place are never compressed again. "
        "Ctrl-C ends the watch and prints the totals.");

    // The pointers refer to the strings in args, which must stay unchanged until parse returns.
    // The first entry is the program name, which CLI11 does not treat as an argument.
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    ParsedCommandLine parsed;
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError& e) {
        std::ostringstream out, err;
        // Help and version requests arrive here as exceptions too; exit() writes their text to out
        // and returns 0. Its various nonzero codes for real errors all become kExitUsage, keeping
        // to the statuses the footer promises.
        const int code = app.exit(e, out, err);
        parsed.stdoutText = out.str();
        parsed.stderrText = err.str();
        parsed.exitStatus = code == 0 ? kExitOk : kExitUsage;
        return parsed;
    }
    // Exactly one of these parsed() tests is true after a successful parse, so their order does
    // not matter.
    if (compress->parsed()) inv.command = Command::Compress;
    if (restore->parsed()) inv.command = Command::Restore;
    // Plain "vorlin restore" stops here, and --move-edits-aside alone does not change that, while
    // "vorlin restore --kept" goes on with an empty path list, meaning all kept originals.
    if (restore->parsed() && inv.paths.empty() && !inv.kept) {
        parsed.stderrText =
            "vorlin: restore needs a PATH (or --kept for the originals kept aside)\n"
            "Run vorlin restore --help for the options.\n";
        parsed.exitStatus = kExitUsage;
        return parsed;
    }
    if (list->parsed()) inv.command = Command::List;
    if (thumbnail->parsed()) inv.command = Command::Thumbnail;
    if (ui->parsed()) inv.command = Command::Ui;
    if (watch->parsed()) inv.command = Command::Watch;
    // Moving is fine only now: the app still refers to inv, but nothing parses again after this
    // point.
    parsed.invocation = std::move(inv);
    return parsed;
}

}  // namespace vorlin::cli
