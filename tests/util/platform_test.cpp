// The file-identity, rename and socket-writing seams. Running a child is covered through img's
// Execute.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "vorlin/util/platform/durable_file.hpp"
#include "vorlin/util/platform/file_identity.hpp"
#include "vorlin/util/platform/socket_handover.hpp"
#include "vorlin/util/platform/unique_fd.hpp"

namespace vorlin::platform {
namespace {

using vorlin::testing::ReadFile;
using vorlin::testing::TempDir;
using vorlin::testing::WriteFile;
namespace fs = std::filesystem;

TEST(FileIdentity, SameObjectWhateverTheSpelling) {
    TempDir dir;
    WriteFile(dir.Sub("sub/a.png"), "a");
    WriteFile(dir.Sub("sub/b.png"), "a");  // equal bytes, another file
    // Paths through "link" reach the same objects only if the lookup follows symbolic links.
    fs::create_directory_symlink(dir.Sub("sub"), dir.Sub("link"));
    // A hard link is a second name for the same file, so no path comparison could tell that the
    // two belong together.
    ASSERT_EQ(::link(dir.Sub("sub/a.png").c_str(), dir.Sub("hard.png").c_str()), 0);

    struct Case {
        std::string a, b;
        bool same;
    } cases[] = {
        {dir.Sub("sub"), dir.Sub("sub/"), true},
        {dir.Sub("sub"), dir.Sub("sub/./../sub"), true},
        {dir.Sub("sub"), dir.Sub("link"), true},
        {dir.Sub("sub/a.png"), dir.Sub("link/a.png"), true},
        {dir.Sub("sub/a.png"), dir.Sub("hard.png"), true},
        {dir.Sub("sub/a.png"), dir.Sub("sub/b.png"), false},
        {dir.Sub("sub"), dir.path().string(), false},
        {dir.Sub("sub/missing"), dir.Sub("sub/missing"), false},
    };
    // Identity comes from the disk and not from the text: the missing file does not even match its
    // own identical spelling.
    for (const Case& c : cases) EXPECT_EQ(SameOnDisk(c.a, c.b), c.same) << c.a << " vs " << c.b;

    const Result<FileIdentity> missing = IdentityOf(dir.Sub("sub/missing"));
    EXPECT_EQ(missing.err.Text(), "stat " + dir.Sub("sub/missing") + ": No such file or directory");
}

// A rename either happens whole or changes nothing; a refusal reports why in its kind.
TEST(Renames, ReplaceOrRefuseWhole) {
    // `noReplace` picks the function under test, and the two flags set up the folder before the
    // call.
    struct Case {
        const char* what;
        bool noReplace;
        bool targetThere;
        bool sourceThere;
        ErrorKind want;
    } cases[] = {
        {"replacing an existing file", false, true, true, ErrorKind::kOk},
        {"replacing into a free name", false, false, true, ErrorKind::kOk},
        {"no-replace into a free name", true, false, true, ErrorKind::kOk},
        {"no-replace refuses an existing file", true, true, true, ErrorKind::kExists},
        {"missing source, replacing", false, true, false, ErrorKind::kNotFound},
        {"missing source, no-replace", true, false, false, ErrorKind::kNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row gets a fresh folder, so no file from an earlier row can decide its outcome.
        TempDir dir;
        const std::string from = dir.Sub("from.png"), to = dir.Sub("to.png");
        // The different contents show afterwards which of the two files sits under the target
        // name.
        if (c.sourceThere) WriteFile(from, "new");
        if (c.targetThere) WriteFile(to, "old");
        const Error err = c.noReplace ? RenameNoReplace(from, to) : RenameReplacing(from, to);
        // Comparing the names of the kinds makes a failure print readable words.
        EXPECT_EQ(KindName(err.Kind()), KindName(c.want)) << err.Text();
        if (c.want == ErrorKind::kOk) {
            ASSERT_FALSE(err) << err.Text();
            EXPECT_EQ(ReadFile(to), "new");
            EXPECT_FALSE(fs::exists(from));
            EXPECT_FALSE(SyncFolderOf(to)) << "flushing the folder after the rename";
            continue;
        }
        // rfind with position 0 matches only at the start, so this is a prefix test. The message
        // names the target even when it is the source that is missing.
        EXPECT_EQ(err.Text().rfind("rename " + to + ": ", 0), 0u) << err.Text();
        // A refusal must leave both names as they were: the source remains if it was there, an old
        // target keeps its content, and no target appears where none was.
        EXPECT_EQ(fs::exists(from), c.sourceThere);
        if (c.targetThere) {
            EXPECT_EQ(ReadFile(to), "old");
        } else {
            EXPECT_FALSE(fs::exists(to));
        }
    }
}

TEST(SyncFolderOf, NamesTheFolderItCannotOpen) {
    TempDir dir;
    // The folder "gone" is never created, so opening it fails before anything can be flushed, and
    // the error names the folder, not the file.
    const Error err = SyncFolderOf(dir.Sub("gone/file.png"));
    EXPECT_EQ(err.Text(), "open " + dir.Sub("gone") + ": No such file or directory");
}

// A connected pair of stream sockets: `ours` is written, `theirs` read.
struct SocketPair {
    platform::UniqueFd ours, theirs;
    // A `sendBuffer` of 0 keeps the system's default size. A small value makes the socket fill up
    // after a few kilobytes, which the partial and refused sends depend on.
    explicit SocketPair(int sendBuffer = 0) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
        // From here the two members own the descriptors, and each end can be closed on its own.
        ours.Reset(fds[0]);
        theirs.Reset(fds[1]);
        if (sendBuffer > 0)
            ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    }
    std::uintptr_t native() const { return static_cast<std::uintptr_t>(ours.get()); }
    // Everything that has arrived, without waiting.
    std::string Received() const {
        std::string all;
        char chunk[65536];
        // The loop ends on -1, when nothing more is queued, and on 0, when the other end has
        // closed. Reading also empties the socket, so a second call returns only what arrived
        // since.
        for (ssize_t n; (n = ::recv(theirs.get(), chunk, sizeof chunk, MSG_DONTWAIT)) > 0;)
            all.append(chunk, static_cast<size_t>(n));
        return all;
    }
};

class BatchSenderTest : public ::testing::TestWithParam<BatchSender::Mode> {};

// Every socket of one batch gets its own answer, whatever its neighbours do: more sockets than
// one submission holds, some that take all, part or nothing of their bytes, a peer gone, a
// descriptor that is none. No SIGPIPE ends the test.
TEST_P(BatchSenderTest, EachSocketTakesWhatItCanAtOnce) {
    BatchSender sender(GetParam());
    // The one-by-one mode must not batch even where the system would allow it.
    if (GetParam() == BatchSender::Mode::OneByOne) {
        EXPECT_FALSE(sender.Batched());
    }
    // Where the system refuses io_uring, a sender asked to batch writes one by one instead.
    if (GetParam() == BatchSender::Mode::Batched && !sender.Batched())
        std::printf("note: this system refuses io_uring; the batched sender writes one by one\n");

    // At 1 MiB this is far larger than the 4096-byte send buffers requested below, so no single
    // send can take all of it.
    const std::string big(1 << 20, 'b');
    std::vector<SocketPair> plain(150);
    SocketPair partial(4096), full(4096), gone;
    // Nobody reads the other end, so each send takes up more room until one takes nothing. From
    // then on even a single byte does not fit.
    while (SendWithoutWaiting(full.native(), big) > 0) {
    }
    // With the reading end closed, a write to `ours` fails with EPIPE and would raise SIGPIPE
    // unless that is suppressed.
    gone.theirs.Reset();

    std::vector<Outgoing> items;
    std::vector<std::string> payloads;
    // Each text carries its socket's number, so a frame delivered to the wrong socket is noticed.
    for (size_t i = 0; i < plain.size(); ++i) payloads.push_back("frame " + std::to_string(i));
    for (size_t i = 0; i < plain.size(); ++i) {
        items.push_back({plain[i].native(), payloads[i]});
        // The four odd sockets go in between plain ones, at positions 41, 72, 103 and 124 of 154,
        // so each has working neighbours on both sides that must not be affected.
        if (i == 40) items.push_back({partial.native(), big});
        if (i == 70) items.push_back({full.native(), "x"});
        if (i == 100) items.push_back({gone.native(), "x"});
        if (i == 120) items.push_back({static_cast<std::uintptr_t>(-1), "x"});
    }
    for (Outgoing& item : items) item.sent = 12345;  // overwritten for every item
    sender.Send(items);

    // Plain items were added in index order, so counting them while skipping the odd ones gives
    // the matching payload and socket.
    size_t next = 0;
    for (const Outgoing& item : items) {
        if (item.native == partial.native()) {
            // Some bytes fit but not all, and the peer must hold as many as were reported, since a
            // caller would continue from that count.
            EXPECT_GT(item.sent, 0u);
            EXPECT_LT(item.sent, big.size());
            EXPECT_EQ(partial.Received(), big.substr(0, item.sent));
        } else if (item.native == full.native() || item.native == gone.native() ||
                   item.native == static_cast<std::uintptr_t>(-1)) {
            // A full socket, a closed peer and an invalid descriptor all report 0, so `sent` alone
            // does not tell them apart.
            EXPECT_EQ(item.sent, 0u);
        } else {
            EXPECT_EQ(item.sent, payloads[next].size());
            EXPECT_EQ(plain[next].Received(), payloads[next]) << "socket " << next;
            ++next;
        }
    }
    // Proves that the loop really met all 150 plain sockets.
    EXPECT_EQ(next, plain.size());

    // The sender stays usable, also after the failures.
    std::vector<Outgoing> again = {{plain[0].native(), "again"}};
    // Socket 0 was drained by the check above, so only the new five bytes can be read from it.
    sender.Send(again);
    EXPECT_EQ(again[0].sent, 5u);
    EXPECT_EQ(plain[0].Received(), "again");
}

// The lambda names the two runs after their mode; without it they would be listed by index.
INSTANTIATE_TEST_SUITE_P(Modes, BatchSenderTest,
                         ::testing::Values(BatchSender::Mode::Batched, BatchSender::Mode::OneByOne),
                         [](const auto& info) {
                             return info.param == BatchSender::Mode::Batched ? "Batched"
                                                                             : "OneByOne";
                         });

}  // namespace
}  // namespace vorlin::platform
