/*
 * Runs small shell scripts, and once a linked ls, through ToolRunner and checks the returned
 * output, the error and the log line. FakeTools provides a folder of executables, Execute starts
 * one of them by name, and LogCapture holds what was logged meanwhile, so it is created before the
 * run. The rule behind the outcome tests is that anything on standard error makes a run fail, and
 * that text then takes the place of the standard output in the result. Further tests cover start
 * failures, arguments, working directory, inherited descriptors, large output and parallel runs,
 * and the last one checks how paths are made absolute.
 */
#include "vorlin/img/exec.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_tools.hpp"
#include "support/log_capture.hpp"

namespace vorlin::img {
namespace {

using vorlin::testing::FakeTools;
using vorlin::testing::LogCapture;
namespace fs = std::filesystem;

struct OutcomeCase {
    const char* name;
    const char* script;
    // When a run fails through standard error, this is the text written there and not the standard
    // output: printing 'image' and then a newline on standard error returns just the newline.
    std::string wantOut;
    std::string wantErr;  // "" means success
    std::string wantLog;  // after "[cmd] " and the tool path; "" means no log line
    const char* hiddenFromLog;
};

TEST(Execute, OutcomesAndTheirTexts) {
    // The expected bytes are given with the length 4 so that the NUL in the middle counts; the
    // script writes the same bytes by octal escapes.
    const OutcomeCase cases[] = {
        {"stdout_bytes_returned_unchanged", "printf 'a\\000b\\377'", std::string("a\0b\xff", 4), "",
         "", nullptr},
        {"single_newline_on_stderr_fails", "printf 'image'; printf '\\n' >&2", "\n", "\n", " : \n",
         nullptr},
        {"stderr_text_is_the_error_verbatim", "echo ok; printf '  warn: x\\n\\n' >&2",
         "  warn: x\n\n", "  warn: x\n\n", " : ", nullptr},
        {"exit_99_hides_stderr", "echo out; echo secret-words >&2; exit 99", "", "exit status 99",
         ":  exit status 99", "secret-words"},
        {"silent_nonzero_exit", "exit 3", "", "exit status 3", ":  exit status 3", nullptr},
        {"stdout_dropped_on_failure", "echo data; exit 1", "", "exit status 1", ":  exit status 1",
         "data"},
        {"killed", "kill -KILL $$", "", "signal: killed", ":  signal: killed", nullptr},
        {"terminated", "kill -TERM $$", "", "signal: terminated", ":  signal: terminated", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTools tools;
        tools.Add("tool", c.script);
        LogCapture log;
        auto [out, err] = tools.Runner().Execute("tool", {});
        EXPECT_EQ(out, c.wantOut);
        EXPECT_EQ(err.Text(), c.wantErr);
        // The error's truth value must agree with its text, so even a lone newline on standard
        // error counts as a failure.
        EXPECT_EQ(static_cast<bool>(err), !c.wantErr.empty());
        const std::string path = tools.Path() + "/tool";
        if (c.wantLog.empty()) {
            EXPECT_EQ(log.Text(), "");
        } else {
            // The start of wantLog tells two line formats apart. With " : " the line has "Err "
            // before the path and ends with the standard error text, as in "[cmd] Err <path> :
            // warn: x"; with ":  " it has no "Err " and ends with the exit status or signal.
            const bool stderrFailure = c.wantLog.rfind(" : ", 0) == 0;
            const std::string line = stderrFailure ? "[cmd] Err " + path + c.wantLog + c.wantErr
                                                   : "[cmd] " + path + c.wantLog;
            EXPECT_NE(log.Text().find(line), std::string::npos) << log.Text();
            EXPECT_NE(log.Text().find(" ERROR"), std::string::npos) << "error level";
        }
        if (c.hiddenFromLog) {
            EXPECT_EQ(log.Text().find(c.hiddenFromLog), std::string::npos);
        }
    }
}

TEST(Execute, StartFailuresNameTheExecutable) {
    struct Case {
        const char* name;
        std::string binDirSuffix;  // appended to the tool folder
        bool makeNonExecutable;
        const char* wantReason;
    };
    const Case cases[] = {
        {"missing_executable", "", false, "No such file or directory"},
        {"not_executable", "", true, "Permission denied"},
        {"missing_tool_directory", "/gone", false, "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTools tools;
        if (c.makeNonExecutable) {
            vorlin::testing::WriteFile(tools.Path() + "/tool", "#!/bin/sh\necho hi\n");
            // With no execute bit set for anyone, Linux refuses to start the file even for root,
            // so the case does not depend on who runs the test.
            fs::permissions(tools.Path() + "/tool", fs::perms::owner_read | fs::perms::owner_write);
        }
        const ToolRunner runner(tools.Path() + c.binDirSuffix);
        LogCapture log;
        auto [out, err] = runner.Execute("tool", {"x"});
        const std::string path = runner.Dir() + "/tool";
        ASSERT_TRUE(err);
        EXPECT_EQ(out, "");
        EXPECT_NE(err.Text().find(path), std::string::npos) << err.Text();
        EXPECT_NE(err.Text().find(c.wantReason), std::string::npos) << err.Text();
        // Counting the lines checks that a failed start is logged once, not again at a second
        // level.
        EXPECT_EQ(log.CountLines("[cmd] " + path + ":  " + err.Text()), 1) << log.Text();
    }
}

TEST(Execute, ArgumentsArriveWholeAndInOrder) {
    FakeTools tools;
    // Prints the path, the count and each argument in angle brackets, so blanks and empty
    // arguments stay visible: "a b" and "" come out as 2|<a b><>. $HOME and * must arrive as
    // written, which shows that no shell expands them on the way.
    tools.Add("args", "printf '%s|' \"$0\" \"$#\"; for a in \"$@\"; do printf '<%s>' \"$a\"; done");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string want;
    };
    const std::string self = tools.Path() + "/args|";
    const Case cases[] = {
        {"none", {}, self + "0|"},
        {"blanks_quotes_and_empty",
         {"a b", "", "it's \"q\"", "  lead", "$HOME", "*"},
         self + "6|<a b><><it's \"q\"><  lead><$HOME><*>"},
        {"non_ascii_bytes", {"f\xc3\xbc\xff.png", "-o"}, self + "2|<f\xc3\xbc\xff.png><-o>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [out, err] = tools.Runner().Execute("args", c.args);
        EXPECT_FALSE(err) << err.Text();
        EXPECT_EQ(out, c.want);
    }
}

TEST(Execute, RunsInTheToolDirectoryWithEmptyInput) {
    FakeTools tools;
    // Three lines come out: the physical working directory, the target of standard input, and the
    // path the tool was started by. $$ is the shell's own process, so readlink reports the shell's
    // standard input and not its own.
    tools.Add("where", "pwd -P; readlink /proc/$$/fd/0; printf '%s\\n' \"$0\"");
    // pwd -P resolves symbolic links, so the expected folder has to be resolved too. The path in
    // $0 is compared unresolved, since the runner is to make it absolute without following links.
    const std::string real = fs::canonical(tools.Path()).string();
    const std::string relative = fs::relative(tools.Path(), fs::current_path()).string();
    // Makes sure that the second round really tests a relative folder.
    ASSERT_NE(relative.front(), '/');
    for (const std::string& binDir : {tools.Path(), relative}) {
        SCOPED_TRACE(binDir);
        auto [out, err] = ToolRunner(binDir).Execute("where", {});
        EXPECT_FALSE(err) << err.Text();
        // A relative tool directory still starts the tool by an absolute path.
        EXPECT_EQ(out, real + "\n/dev/null\n" + fs::absolute(tools.Path()).string() + "/where\n");
    }
}

TEST(Execute, LargeOutputOnBothStreamsAtOnce) {
    FakeTools tools;
    // Every byte value, 1 MiB in all, read by a relative name from the tool directory.
    std::string data;
    // Each block of 256 holds every byte value once, and the XOR with the block number changes the
    // order, so neighbouring blocks differ and a lost or swapped one would show.
    for (int i = 0; i < 4096; ++i)
        for (int b = 0; b < 256; ++b) data.push_back(static_cast<char>(b ^ (i & 0xff)));
    vorlin::testing::WriteFile(tools.Path() + "/data.bin", data);
    tools.Add("cat-data", "cat data.bin");
    // Far more than a pipe holds on standard error before any standard output.
    tools.Add("both", "head -c 300000 /dev/zero | tr '\\000' e >&2; cat data.bin");

    auto ok = tools.Runner().Execute("cat-data", {});
    EXPECT_FALSE(ok.err);
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not a megabyte of binary
    // data.
    EXPECT_TRUE(ok.value == data) << "size " << ok.value.size();

    LogCapture log;
    // The script fills standard error first and opens standard output's data afterwards. A runner
    // that read one stream to its end before the other would hang here: the tool would wait for
    // room in the standard error pipe while the runner waited for standard output to close.
    auto both = tools.Runner().Execute("both", {});
    ASSERT_TRUE(both.err);
    EXPECT_EQ(both.value, std::string(300000, 'e'));
    EXPECT_EQ(both.err.Text(), both.value);
}

// Descriptors the test process itself lets children inherit (the test runner may leave some).
std::map<std::string, std::string> InheritableFds() {
    std::map<std::string, std::string> fds;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(e.path().filename().string());
        int flags = ::fcntl(fd, F_GETFD);
        std::error_code ec;
        auto target = fs::read_symlink(e.path(), ec);
        // A negative flags value means that the descriptor is already closed. Numbers are kept as
        // text because they are looked up later with the text cut from the ls listing.
        if (flags >= 0 && !(flags & FD_CLOEXEC)) fds[e.path().filename().string()] = target;
    }
    return fds;
}

TEST(Execute, NoDescriptorLeaksIntoTheTool) {
    FakeTools tools;
    // ls is linked in directly and not called from a script, so no shell sits between the runner
    // and the listing with descriptors of its own.
    fs::create_symlink("/bin/ls", tools.Path() + "/lsfd");
    const auto inheritable = InheritableFds();
    auto [out, err] = tools.Runner().Execute("lsfd", {"-l", "/proc/self/fd/"});
    ASSERT_FALSE(err) << err.Text();
    std::istringstream in(out);
    int pipes = 0;
    for (std::string line; std::getline(in, line);) {
        size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        std::string target = line.substr(arrow + 4);
        size_t nameEnd = arrow;
        // In a listing line that ends in "00:00 3 -> pipe:[77]" the descriptor is the word before
        // the arrow, here 3, and the target starts 4 characters after the arrow's leading blank.
        // Lines without an arrow, such as the total, are skipped above.
        size_t nameStart = line.rfind(' ', nameEnd - 1) + 1;
        std::string fd = line.substr(nameStart, nameEnd - nameStart);
        if (fd == "0") {
            EXPECT_EQ(target, "/dev/null");
        }
        if (fd == "0" || fd == "1" || fd == "2") {
            pipes += target.rfind("pipe:", 0) == 0;
            continue;
        }
        if (target.rfind("/proc/", 0) == 0) continue;  // the folder ls itself is reading
        auto it = inheritable.find(fd);
        // Number and target must both match. A descriptor that merely reuses an inheritable number
        // but points elsewhere is still a leak.
        EXPECT_TRUE(it != inheritable.end() && it->second == target)
            << "leaked descriptor " << fd << " -> " << target;
    }
    // Standard input is /dev/null, so the two pipes are standard output and standard error.
    EXPECT_EQ(pipes, 2) << out;
}

TEST(ExecuteConcurrency, SameToolRunsTwiceAtOnce) {
    FakeTools tools;
    // Each run announces itself and waits (at most about 10 s) to see the other one: only
    // runs that overlap in time can both see each other.
    tools.Add("meet",
              "touch \"$1.here\"; i=0; while [ ! -e \"$2.here\" ] && [ $i -lt 1000 ]; do "
              "sleep 0.01; i=$((i+1)); done; [ -e \"$2.here\" ] && printf '%s saw %s' \"$1\" "
              "\"$2\"");
    Result<std::string> a, b;
    // A creates A.here and waits for B.here while B does the reverse. If runs were taken one after
    // the other, the first would give up after 1000 waits of 0.01 s and exit non-zero without
    // output. Each thread writes its own result, which is read after the joins.
    std::thread ta([&] { a = tools.Runner().Execute("meet", {"A", "B"}); });
    std::thread tb([&] { b = tools.Runner().Execute("meet", {"B", "A"}); });
    ta.join();
    tb.join();
    EXPECT_EQ(a.value, "A saw B") << a.err.Text();
    EXPECT_EQ(b.value, "B saw A") << b.err.Text();
}

TEST(ExecuteConcurrency, ParallelRunsKeepTheirOwnOutput) {
    FakeTools tools;
    // In fail mode the tag goes to standard error as well, so the value equals the tag either way
    // and only the error differs. The final exit 0 is needed because the bracket test returns 1 in
    // pass mode, which would count as a failure.
    tools.Add("echo-arg",
              "printf '%s' \"$1\"; [ \"$2\" = fail ] && printf '%s' \"$1\" >&2; exit 0");
    LogCapture log;
    std::vector<std::thread> threads;
    // Each thread appends only to its own slot, so no lock is needed, and the slots are read after
    // the joins.
    std::vector<std::string> problems(6);
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([t, &problems, &tools] {
            for (int i = 0; i < 15; ++i) {
                std::string tag = std::to_string(t) + "-" + std::to_string(i);
                bool fail = i % 3 == 0;
                auto r = tools.Runner().Execute("echo-arg", {tag, fail ? "fail" : "pass"});
                // A tag such as "4-7" names thread and round, so output that strayed from another
                // run is recognised by its text.
                if (r.value != tag || static_cast<bool>(r.err) != fail)
                    problems[t] += tag + " got '" + r.value + "' ";
            }
        });
    }
    for (auto& th : threads) th.join();
    for (const auto& p : problems) EXPECT_EQ(p, "");
}

}  // namespace
}  // namespace vorlin::img

namespace vorlin::img {
namespace {

TEST(ToolPaths, AnchoredAtTheWorkingDirectory) {
    const std::string cwd = std::filesystem::current_path().string();
    struct Case {
        std::string in, want;
    };
    // Relative names get the working directory and a slash in front, so "-o.png" no longer begins
    // with a dash that a tool could take for an option. Empty and absolute input comes back
    // unchanged.
    const Case cases[] = {
        {"", ""},
        {"/abs/x.png", "/abs/x.png"},
        {"x.png", cwd + "/x.png"},
        {"-o.png", cwd + "/-o.png"},
        {"sub/a.png", cwd + "/sub/a.png"},
        {"./a/../b c.png", cwd + "/./a/../b c.png"},  // the text is kept, not cleaned
    };
    for (const auto& c : cases) EXPECT_EQ(AbsoluteFromWorkingDirectory(c.in), c.want) << c.in;

    // Tool paths are cleaned, unlike the paths above: doubled slashes and ".." steps disappear, so
    // "/opt/t/../tools" becomes "/opt/tools". An empty folder stands for the working directory.
    EXPECT_EQ(ToolRunner("").ToolPath("advpng"), cwd + "/advpng");
    EXPECT_EQ(ToolRunner("tools//bin/").ToolPath("advpng"), cwd + "/tools/bin/advpng");
    EXPECT_EQ(ToolRunner("/opt/t/../tools").ToolPath("advpng"), "/opt/tools/advpng");
}

}  // namespace
}  // namespace vorlin::img
