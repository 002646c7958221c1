#include "vorlin/task/task_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <random>
#include <thread>
#include <utility>

#include "task/task_fixture.hpp"
#include "vorlin/task/errors.hpp"
#include "vorlin/util/log.hpp"

namespace vorlin::task {
namespace {

namespace fs = std::filesystem;
using testing::Opt;
using namespace std::chrono_literals;
using testing::ReadFile;

// Waits up to a minute for `done`; true when it came.
template <typename Pred>
bool Eventually(Pred done) {
    // The deadline is taken once from the steady clock, so a change of the system time cannot
    // stretch or cut the wait.
    for (auto end = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last look after the deadline: a condition that came true during the final sleep still
    // counts.
    return done();
}

// What the callbacks saw, and how many compressions ran at once.
class Recorder {
  public:
    struct Event {
        char kind;  // 's' start, '+' success, '-' failure
        ImagePtr image;
        // Filled only for '-'; starts and successes carry a default Error.
        Error err;
    };

    // The lambdas hold a bare `this`, so the recorder has to live as long as the manager may still
    // report.
    void Install(TaskManager& m) {
        m.SetCallbacks(
            [this](const ImagePtr& image) {
                add({'s', image, {}});
            },
            [this](const ImagePtr& image) {
                add({'+', image, {}});
            },
            [this](const ImagePtr& image, const Error& err) {
                add({'-', image, err});
            });
    }

    // Counts successes and failures together, from the creation of the recorder and not from the
    // last call: a test that has waited for 3 ends and queues 3 more images waits for 6 next.
    // False means that a minute passed first.
    bool WaitEnds(size_t n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 60s, [&] { return ends_ >= n; });
    }
    size_t Starts() {
        std::lock_guard lock(mu_);
        return starts_;
    }
    // Hands out a copy, so callers can loop over it while callbacks go on adding events.
    std::vector<Event> Events() {
        std::lock_guard lock(mu_);
        return events_;
    }
    // Events of one image, as a string of kinds, e.g. "s+s-".
    std::string KindsOf(const ImagePtr& image) {
        // Images are compared by pointer, so a picture that was removed and registered again
        // counts as a different image. Events() takes the lock itself; calling this with mu_ held
        // would deadlock.
        std::string kinds;
        for (const auto& e : Events())
            if (e.image == image) kinds.push_back(e.kind);
        return kinds;
    }
    // The peak number of compressions between their start and end callbacks. One that has started
    // but is still waiting for its image counts too, even though its tool has not been run.
    int MaxRunning() {
        std::lock_guard lock(mu_);
        return maxRunning_;
    }

  private:
    // Called from the manager's threads. The counters and the event list change under one lock, so
    // a test woken by WaitEnds also finds the event that completed the count.
    void add(Event e) {
        std::lock_guard lock(mu_);
        if (e.kind == 's') {
            ++starts_;
            // The new count is compared right as it rises, so a peak is caught even if it ends at
            // once: starts and ends in the order s s + s give a maximum of 2.
            maxRunning_ = std::max(maxRunning_, ++running_);
        } else {
            ++ends_;
            --running_;
        }
        events_.push_back(std::move(e));
        cv_.notify_all();
    }

    // Guards every field below.
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Event> events_;
    size_t starts_ = 0, ends_ = 0;
    int running_ = 0, maxRunning_ = 0;
};

class TaskManagerTest : public testing::TaskTest {
  protected:
    // A tool action that marks its start, then waits for the gate before shrinking.
    std::string Gated() const {
        // The script creates its marker before it waits, so a test can tell that a tool is running
        // while its result is still held back. `$$` is the shell's process ID, which gives each
        // run a marker of its own. The wait ends after 1200 rounds of 0.05 s, about a minute, so a
        // test that fails before opening the gate does not leave a tool behind for good; the
        // script then goes on to shrink.
        const std::string dir = tools_.Dir();
        return "touch \"" + dir +
               "/started.$$\"\n"
               "i=0; while [ ! -e '" +
               dir + "/gate' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n" +
               std::string(testing::kShrink);
    }
    // Counts every run since the start of the test, since markers are not deleted when a tool
    // ends. It is not the number of tools running now.
    size_t ToolsStarted() const {
        size_t n = 0;
        for (const auto& entry : fs::directory_iterator(tools_.Dir()))
            n += entry.path().filename().string().rfind("started.", 0) == 0;
        return n;
    }
    // The scripts test only that the file exists, so it can be empty. The gate stays open: tools
    // run later in the same test pass straight through.
    void OpenGate() const { testing::WriteFile(tools_.Dir() + "/gate", ""); }

    // Returns only what this call registered, so a second call on an unchanged folder gives an
    // empty list.
    std::vector<ImagePtr> IncludeAll(TaskManager& m) { return m.Include({pics_}); }
};

// Byte order puts "B.png" before "a.png", because 'B' is 0x42 and 'a' is 0x61. The text file is
// left out, the upper-case extension is accepted, and the subfolder is searched as well.
TEST_F(TaskManagerTest, IncludeRegistersNewImagesInByteOrder) {
    Picture("a.png", testing::PngBytes());
    // Five bytes that are no PNG at all: the image is registered all the same, and its size is
    // easy to recognise below.
    Picture("B.png", "12345");
    Picture("c.txt", "text");
    Picture("e.JPEG", testing::JpegBytes());
    Picture("sub/d.gif", testing::GifBytes());
    TaskManager m(settings_, 1);

    std::vector<ImagePtr> added = IncludeAll(m);
    ASSERT_EQ(added.size(), 4u);
    const std::vector<std::string> want = {pics_ + "/B.png", pics_ + "/a.png", pics_ + "/e.JPEG",
                                           pics_ + "/sub/d.gif"};
    for (size_t i = 0; i < added.size(); ++i) {
        EXPECT_EQ(added[i]->path, want[i]);
        if (i > 0) {
            // IDs are decimal numbers given out in the order of the returned list, without gaps.
            EXPECT_EQ(std::stoll(added[i]->id), std::stoll(added[i - 1]->id) + 1);
        }
    }
    EXPECT_EQ(added[0]->originalSize, 5);

    // Already registered: nothing new, no ID used, sizes not read again.
    Picture("B.png", "1234567890");
    EXPECT_TRUE(IncludeAll(m).empty());
    // The file holds 10 bytes by now, but the size from the first registration stands.
    EXPECT_EQ(m.GetImage(pics_ + "/B.png")->originalSize, 5);
    std::vector<ImagePtr> next = m.Include({Picture("f.png", "x")});
    ASSERT_EQ(next.size(), 1u);
    // Follows directly on the last ID of the first include, which shows that the include that
    // found nothing used none up.
    EXPECT_EQ(std::stoll(next[0]->id), std::stoll(added.back()->id) + 1);

    std::vector<std::string> listed;
    for (const auto& image : m.Images()) listed.push_back(image->path);
    // The listing is sorted by path and not by time of registration: f.png came last but stands
    // before sub/d.gif.
    EXPECT_EQ(listed,
              (std::vector<std::string>{pics_ + "/B.png", pics_ + "/a.png", pics_ + "/e.JPEG",
                                        pics_ + "/f.png", pics_ + "/sub/d.gif"}));

    // One lookup serves both IDs and paths, and an unknown key gives null.
    EXPECT_EQ(m.GetImage(added[1]->id), added[1]);
    EXPECT_EQ(m.GetImage(added[1]->path), added[1]);
    EXPECT_EQ(m.GetImage("no such"), nullptr);

    // Removed and found again: a new image under a new ID. The shared listing follows each
    // change of the registry, and a listing taken before a change keeps what it held.
    TaskManager::ImageList before = m.ImagesView();
    m.Remove({added[1]->id});
    EXPECT_EQ(m.GetImage(added[1]->id), nullptr);
    EXPECT_EQ(m.ImagesView()->size(), 4u);
    // The listing taken earlier still holds all five images, so a reader can finish its loop while
    // the registry changes.
    EXPECT_EQ(before->size(), 5u);
    std::vector<ImagePtr> again = IncludeAll(m);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0]->path, added[1]->path);
    // The old object is not revived. A caller still holding it has a different image from the one
    // now registered, even though the path is the same.
    EXPECT_NE(again[0], added[1]);
    EXPECT_GT(std::stoll(again[0]->id), std::stoll(next[0]->id));
    // a.png is back in its sorted place behind B.png, although its ID is now the highest.
    EXPECT_EQ(m.ImagesView()->at(1), again[0]);
}

// Enough images that the include makes them on a thread of its own while it decides the next
// ones: the same registry as one made image by image, spellings of one file included.
TEST_F(TaskManagerTest, ALargeIncludeRegistersEachFileOnceInByteOrder) {
    constexpr int kCount = 3000;
    // Padding to four digits makes byte order the same as number order and lets the size check
    // below read the number back. The largest name is p2999, so the padding length cannot go below
    // zero.
    const auto name = [](int i) {
        std::string digits = std::to_string(i);
        return "many/p" + std::string(4 - digits.size(), '0') + digits + ".png";
    };
    // Sizes run from 1 to 7 bytes in turn, so a size attached to the wrong image is likely to
    // show.
    for (int i = 0; i < kCount; ++i)
        Picture(name(i), std::string(static_cast<size_t>(i % 7 + 1), 'x'));
    // Two other spellings that come first in byte order, so they stand.
    fs::create_symlink(pics_ + "/" + name(7), pics_ + "/link.png");
    // '.' sorts before 'p', so this spelling comes ahead of "many/p2999.png"; "link.png" comes
    // ahead of everything under "many".
    const std::string dotted = pics_ + "/many/./p2999.png";
    std::vector<std::string> want = {pics_ + "/link.png", dotted};
    // Files 7 and 2999 are expected only under their other spellings, so the list has 2 + 2998 =
    // 3000 entries.
    for (int i = 0; i < kCount; ++i)
        if (i != 7 && i != 2999) want.push_back(pics_ + "/" + name(i));
    std::sort(want.begin(), want.end());
    TaskManager m(settings_, 1);

    const std::vector<ImagePtr> added = m.Include({pics_, dotted});
    std::vector<std::string> paths;
    for (const auto& image : added) paths.push_back(image->path);
    ASSERT_EQ(paths, want);
    for (size_t i = 0; i < added.size(); ++i) {
        SCOPED_TRACE(added[i]->path);
        if (i > 0) {
            EXPECT_EQ(std::stoll(added[i]->id), std::stoll(added[i - 1]->id) + 1);
        }
        EXPECT_EQ(m.GetImage(added[i]->id), added[i]);
        const std::string& path = added[i]->path;
        // The last eight characters of a numbered path are like "2999.png", and the first four of
        // them give the number: 2999 % 7 + 1 = 4 bytes. The link is skipped because its name has
        // no digits, and std::stoi would throw on "link".
        if (path != want.front()) {
            EXPECT_EQ(added[i]->originalSize, std::stoi(path.substr(path.size() - 8, 4)) % 7 + 1);
        }
    }
    EXPECT_EQ(m.Images(), added);
    // A path that goes up and down again leads to the same files, so nothing is new.
    EXPECT_TRUE(m.Include({pics_, pics_ + "/many/../many"}).empty());

    // Once the link's image goes, the file it named registers under its own name.
    m.Remove({added.front()->id});
    const std::vector<ImagePtr> again = m.Include({pics_ + "/many"});
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0]->path, pics_ + "/" + name(7));
    EXPECT_GT(std::stoll(again[0]->id), std::stoll(added.back()->id));
}

// With two slots three compressions may run. The sleep in the tool keeps them overlapping long
// enough for the peak to be reached, and the exact comparison checks both that the extra one is
// used and that there is no fourth.
TEST_F(TaskManagerTest, DispatcherRunsAtMostSlotsPlusOneAtOnce) {
    tools_.Set("pngquant-mod", "sleep 1; " + std::string(testing::kShrink));
    for (int i = 0; i < 6; ++i) Picture("p" + std::to_string(i) + ".png", testing::PngBytes());
    Recorder rec;
    TaskManager m(settings_, 2);
    rec.Install(m);
    std::vector<ImagePtr> images = IncludeAll(m);

    // An empty list of images stands for all registered ones.
    m.Compress({}, Opt());
    ASSERT_TRUE(rec.WaitEnds(6));
    EXPECT_EQ(rec.MaxRunning(), 3);
    for (const auto& image : images) {
        EXPECT_EQ(rec.KindsOf(image), "s+") << image->path;
        EXPECT_TRUE(image->IsCompressed());
    }
}

// A second request for an image already being compressed gets its own start report, then waits
// until the first lets go of the image. By then the image is compressed, so the second ends as a
// failure without running a tool.
TEST_F(TaskManagerTest, SameImageQueuedWhileCompressingWaitsForIt) {
    tools_.Set("pngquant-mod", Gated());
    const std::string path = Picture("a.png", testing::PngBytes());
    Recorder rec;
    TaskManager m(settings_, 2);
    rec.Install(m);
    ImagePtr image = IncludeAll(m).at(0);

    m.Compress({image->id}, Opt());
    // The first compression must have left the queue before the second request. An image still
    // waiting would only take over the new option, and there would be one run instead of two.
    ASSERT_TRUE(Eventually([&] { return ToolsStarted() == 1; }));
    m.Compress({image->path}, Opt());
    ASSERT_TRUE(Eventually([&] { return rec.Starts() == 2; }));
    EXPECT_EQ(ToolsStarted(), 1u);  // the second waits for the image

    OpenGate();
    ASSERT_TRUE(rec.WaitEnds(2));
    std::string kinds = rec.KindsOf(image);
    // Sorted so that the check does not depend on which end was recorded first. In byte order '+'
    // comes before '-', and both before 's'.
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ(kinds, "+-ss");
    for (const auto& e : rec.Events()) {
        if (e.kind == '-') {
            EXPECT_EQ(e.err, kErrorCompressFailed);  // already compressed
        }
    }
    EXPECT_EQ(ToolsStarted(), 1u);
    // The backup still holds the first original; the second attempt has not replaced it with the
    // shrunk file.
    EXPECT_EQ(ReadFile(BackupFile(path)), testing::PngBytes());
}

TEST_F(TaskManagerTest, WaitingImagesTakeTheNewerOptionAndRestoreCancelsThem) {
    tools_.Set("pngquant-mod", Gated());
    for (const char* name : {"a.png", "b.png", "c.png", "d.png"})
        Picture(name, testing::PngBytes());
    const std::string out = root_.Sub("out");
    fs::create_directories(out);
    Recorder rec;
    TaskManager m(settings_, 1);
    rec.Install(m);
    std::vector<ImagePtr> img = IncludeAll(m);

    m.Compress({img[0]->id, img[1]->id, img[2]->id}, Opt());
    // Both running tools must have been seen before the queue is counted, otherwise a or b could
    // still be in it.
    ASSERT_TRUE(Eventually([&] { return ToolsStarted() == 2; }));
    EXPECT_EQ(m.Waiting(), 1u);  // two running with one slot; c waits

    auto intoFolder = Opt(out);
    // c is in the queue already and only changes its option, d joins it, and the unknown ID is
    // passed over: the queue grows from 1 to 2.
    m.Compress({img[2]->id, img[3]->id, "unknown"}, intoFolder);
    EXPECT_EQ(m.Waiting(), 2u);
    EXPECT_EQ(img[2]->option(), intoFolder);
    m.Restore({img[3]->id});  // waiting, not compressed: cancelled
    EXPECT_EQ(m.Waiting(), 1u);

    OpenGate();
    // Three ends and not four, because d was cancelled in the queue and reports neither a start
    // nor an end.
    ASSERT_TRUE(rec.WaitEnds(3));
    EXPECT_EQ(rec.KindsOf(img[2]), "s+");
    // The shrinking tool keeps the first 40 bytes. Finding them in the output folder, with the
    // original unchanged, proves that c ran with the newer option.
    EXPECT_EQ(ReadFile(out + "/c.png"), testing::PngBytes().substr(0, 40));
    EXPECT_EQ(ReadFile(img[2]->path), testing::PngBytes());
    EXPECT_EQ(rec.KindsOf(img[3]), "");
    EXPECT_FALSE(img[3]->IsCompressed());
    EXPECT_EQ(m.Waiting(), 0u);
}

TEST_F(TaskManagerTest, CompressAllRequeuesCompressedImagesWhichThenFail) {
    Picture("a.png", testing::PngBytes());
    Picture("b.gif", testing::GifBytes());
    Recorder rec;
    TaskManager m(settings_, 2);
    rec.Install(m);
    std::vector<ImagePtr> img = IncludeAll(m);
    m.Compress({img[0]->id}, Opt());
    // The first compression must be over before everything is queued again, so that its image
    // counts as compressed and its events come in a fixed order.
    ASSERT_TRUE(rec.WaitEnds(1));

    m.Compress({}, Opt());
    // One end from the first round and two from the second, one of which is the failure.
    ASSERT_TRUE(rec.WaitEnds(3));
    EXPECT_EQ(rec.KindsOf(img[0]), "s+s-");  // one after the other: the first had ended
    EXPECT_EQ(rec.KindsOf(img[1]), "s+");
    for (const auto& e : rec.Events())
        if (e.kind == '-') {
            EXPECT_EQ(e.err, kErrorCompressFailed);
        }
}

// Covers the three outcomes side by side: a result larger than its original, a tool that exits
// with an error, and a success. The callback gets only the public error, while the log line of the
// failing tool also gives its exit status.
TEST_F(TaskManagerTest, ReportsEachOutcomeWithItsLogLineAndPublicError) {
    std::mutex logMu;
    std::string logged;
    // The sink may be called from the manager's threads, hence the lock. It refers to local
    // variables, so the previous sink has to be put back before this test returns.
    log::Sink previous = log::SetCaptureSink([&](std::string_view line) {
        std::lock_guard lock(logMu);
        logged += line;
    });
    tools_.Set("gifsicle", testing::kGrow);
    tools_.Set("cjpeg-mod", "exit 3");
    const std::string larger = Picture("l.gif", testing::GifBytes());
    const std::string failing = Picture("f.jpg", testing::JpegBytes());
    const std::string good = Picture("s.png", testing::PngBytes());
    {
        Recorder rec;  // outlives the manager, whose threads call it
        TaskManager m(settings_, 2);
        rec.Install(m);
        IncludeAll(m);
        m.Compress({larger, failing, good}, Opt());
        ASSERT_TRUE(rec.WaitEnds(3));
        std::map<std::string, std::pair<char, Error>> ends;
        // Only ends are kept, one for each path, since their order among the three images is not
        // fixed.
        for (const auto& e : rec.Events())
            if (e.kind != 's') ends[e.image->path] = {e.kind, e.err};
        EXPECT_EQ(ends[larger], std::make_pair('-', kErrorCompressLarger));
        EXPECT_EQ(ends[failing], std::make_pair('-', kErrorCompressFailed));
        EXPECT_EQ(ends[good], std::make_pair('+', Error{}));
    }
    // The manager is gone by now, so its threads no longer write to `logged` and it can be read
    // without the lock.
    log::SetCaptureSink(previous);
    for (const std::string& want :
         {"[task] compress ... " + larger, "[task] compress ... " + failing,
          "[task] compress ... " + good, "[task] compress !!! " + larger + " COMPRESS_LARGER",
          "[task] compress !!! " + failing + " exit status 3",
          "[task] compress >>> " + good + " 40"})
        EXPECT_NE(logged.find(want), std::string::npos) << want << "\nin:\n" << logged;
}

// Later registrations of the same pictures into the same folder take the results as they are,
// on the dispatcher's thread, while listings read the images from another: each image is
// reported started, known and succeeded, with the result's size, and no tool runs; `force` runs
// the tools again. (A registry of its own each time: a compressed image is not queued again.)
TEST_F(TaskManagerTest, KnownResultsAreTakenWithoutAToolUnlessForced) {
    // No gate here, only a marker for each run: what matters is how many tools ran over all
    // rounds.
    tools_.Set("pngquant-mod",
               "touch \"" + tools_.Dir() + "/started.$$\"\n" + std::string(testing::kShrink));
    for (int i = 0; i < 8; ++i) Picture("p" + std::to_string(i) + ".png", testing::PngBytes());
    const std::string out = root_.Sub("out");
    fs::create_directories(out);
    struct Round {
        bool force;
        const char* kinds;  // of every image
        size_t toolRuns;    // so far
    };
    // The first round runs 8 tools and leaves results in the folder. The second takes those, so
    // the total stays at 8. The third forces 8 more, which makes 16.
    const Round rounds[] = {{false, "s+", 8}, {false, "sk+", 8}, {true, "s+", 16}};
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.kinds + std::string(round.force ? " forced" : ""));
        Recorder rec;
        std::mutex knownMu;
        std::map<const TaskImage*, size_t> knownAt;  // the events seen before the known one
        TaskManager m(settings_, 2);
        rec.Install(m);
        m.SetKnownCallback([&](const ImagePtr& image) {
            // Here knownMu is held while KindsOf takes the recorder's lock. The check further down
            // calls KindsOf before it locks knownMu, so the two are not taken in the opposite
            // order anywhere.
            std::lock_guard lock(knownMu);
            knownAt[image.get()] = rec.KindsOf(image).size();
        });
        std::vector<ImagePtr> images = IncludeAll(m);
        // A copy of its own, so that `force` can be set before the option is handed over.
        auto option = std::make_shared<Option>(*Opt(out));
        option->force = round.force;
        std::atomic<bool> done{false};
        // Reads progress throughout the run; the values are dropped, as the point is that reading
        // and compressing happen at the same time.
        std::thread reader([&] {
            while (!done) {
                for (const ImagePtr& image : m.Images())
                    static_cast<void>(image->CurrentProgress());
            }
        });
        m.Compress({}, option);
        // The result is kept until the reader has been joined. A failing ASSERT returns from the
        // test, and destroying a thread that is still joinable would end the whole process.
        const bool ended = rec.WaitEnds(images.size());
        done = true;
        reader.join();
        ASSERT_TRUE(ended);
        for (const ImagePtr& image : images) {
            std::string kinds = rec.KindsOf(image);
            {
                std::lock_guard lock(knownMu);
                // Puts a 'k' where the known report fell among the recorded events: with "s+" and
                // one event seen before it, the string becomes "sk+". Rounds that ran tools have
                // no entry and keep "s+".
                if (auto it = knownAt.find(image.get()); it != knownAt.end())
                    kinds.insert(it->second, "k");
            }
            EXPECT_EQ(kinds, round.kinds) << image->path;
            EXPECT_TRUE(image->IsCompressed()) << image->path;
            EXPECT_EQ(image->CompressedSize(),
                      static_cast<std::int64_t>(fs::file_size(image->CompressedImagePath())));
            EXPECT_EQ(image->CurrentProgress().stage, TaskImage::Stage::Compressed);
            // A known result's format comes from its record, without a look inside.
            EXPECT_EQ(image->CurrentProgress().format, protocol::ImageFormat::Png) << image->path;
        }
        // Markers add up over the rounds, since all of them share one tools folder.
        EXPECT_EQ(ToolsStarted(), round.toolRuns);
    }
}

// Removes images compressed in three ways: over the original, converted beside it under a new
// name, and into another folder. Each needs different work to leave the original where it was.
TEST_F(TaskManagerTest, RemovePutsOriginalsBackAndDeletesThumbnails) {
    const std::string out = root_.Sub("out");
    fs::create_directories(out);
    // A real picture, because a thumbnail is made from it below.
    const std::string real = testing::RealPng(30, 30);
    const std::string inPlace = Picture("a.png", real);
    const std::string intoFolder = Picture("b.jpg", testing::JpegBytes());
    const std::string webp = Picture("c.gif", testing::GifBytes());
    Recorder rec;
    TaskManager m(settings_, 2);
    rec.Install(m);
    IncludeAll(m);
    m.Compress({inPlace}, Opt());
    m.Compress({webp}, Opt("", "webp_lossy"));
    m.Compress({intoFolder}, Opt(out));
    ASSERT_TRUE(rec.WaitEnds(3));
    ImagePtr a = m.GetImage(inPlace);
    Result<std::string> thumb = a->ThumbnailImagePath(thumbnails_);
    ASSERT_FALSE(thumb.err) << thumb.err.Text();
    // The conversion has taken the original away from its path, so the removal has something to
    // bring back.
    ASSERT_FALSE(fs::exists(webp));

    m.Remove({a->id, intoFolder, webp, "unknown"});
    EXPECT_TRUE(m.Images().empty());
    EXPECT_EQ(m.GetImage(a->id), nullptr);
    EXPECT_EQ(ReadFile(inPlace), real);
    // The original returns under its own name, and the converted file next to it goes.
    EXPECT_EQ(ReadFile(webp), testing::GifBytes());
    EXPECT_FALSE(fs::exists(webp + ".webp"));
    EXPECT_EQ(ReadFile(intoFolder), testing::JpegBytes());
    EXPECT_TRUE(fs::exists(out + "/b.jpg"));  // an output folder keeps its output
    EXPECT_FALSE(fs::exists(thumb.value));
    EXPECT_TRUE(NoBackupsLeft());
}

// A compression already handed to its thread when the image is removed must not write over the
// original that the removal has put back.
TEST_F(TaskManagerTest, RemoveDuringCompressionsKeepsTheOriginal) {
    tools_.Set("pngquant-mod", Gated());
    const std::string path = Picture("a.png", testing::PngBytes());
    Recorder rec;
    TaskManager m(settings_, 2);
    rec.Install(m);
    ImagePtr image = IncludeAll(m).at(0);
    m.Compress({image->id}, Opt());
    ASSERT_TRUE(Eventually([&] { return ToolsStarted() == 1; }));
    m.Compress({image->id}, Opt());
    // Both compressions have now left the queue, so the removal cannot just cancel the second one
    // there.
    ASSERT_TRUE(Eventually([&] { return rec.Starts() == 2; }));

    // Needs its own thread: the removal waits for the tool and the tool waits for the gate, so
    // calling it here would hold up the line that opens the gate.
    std::thread remover([&] { m.Remove({image->id}); });  // waits for the running compression
    OpenGate();
    remover.join();
    ASSERT_TRUE(rec.WaitEnds(2));
    // The second compression ended without reaching the tool, so nothing could write over the
    // restored file.
    EXPECT_EQ(ToolsStarted(), 1u);
    EXPECT_EQ(ReadFile(path), testing::PngBytes());
    EXPECT_FALSE(fs::exists(BackupFile(path)));
}

// Reads of a compressing image answer at once: the tool waits for the test to open its gate, and
// would give up after a minute if the reads below had to wait for it.
TEST_F(TaskManagerTest, ReadsDoNotWaitForARunningCompression) {
    // The last command turns a wait that ran out into exit status 9. Without it the tool would
    // shrink the file after a minute anyway, and reads that had blocked all that time would go
    // unnoticed.
    tools_.Set("pngquant-mod", Gated() + "\n[ -e '" + tools_.Dir() + "/gate' ] || exit 9");
    const std::string path = Picture("a.png", testing::PngBytes());
    Recorder rec;
    TaskManager m(settings_, 1);
    rec.Install(m);
    ImagePtr image = IncludeAll(m).at(0);
    m.Compress({}, Opt());
    ASSERT_TRUE(Eventually([&] { return ToolsStarted() == 1; }));

    // Until the tool has finished, the image counts as not compressed and has no compressed path,
    // while its original is read from the backup.
    EXPECT_FALSE(image->Snapshot().isCompressed);
    EXPECT_EQ(image->OriginalImagePath(), BackupFile(path));  // the tool is rewriting Path
    EXPECT_EQ(ReadFile(image->OriginalImagePath()), testing::PngBytes());
    EXPECT_EQ(image->CompressedImagePath(), "");
    EXPECT_EQ(m.Images().size(), 1u);
    EXPECT_EQ(m.GetImage(path), image);
    // Used by the running compression, this option would put the result beside the original as a
    // .webp file; the path check below tells the two apart.
    m.Compress({}, Opt("", "webp_lossy"));  // hands over an option without waiting
    OpenGate();

    ASSERT_TRUE(rec.WaitEnds(2));
    std::string kinds = rec.KindsOf(image);
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ(kinds, "+-ss");  // the second started while the first ran, then failed
    // The running compression kept the option it started with.
    EXPECT_EQ(image->CompressedImagePath(), path);
    EXPECT_EQ(image->Snapshot().compressedSize, 40);
}

// How each image stands, as a listing shows it: queued and running first, then the outcome of
// its last compression, which a restore forgets.
TEST_F(TaskManagerTest, ProgressFollowsTheQueueTheToolsAndTheOutcome) {
    using Stage = TaskImage::Stage;
    tools_.Set("pngquant-mod", Gated());
    tools_.Set("gifsicle", testing::kGrow);
    tools_.Set("cjpeg-mod", "exit 3");
    const std::string a = Picture("a.png", testing::PngBytes());
    const std::string b = Picture("b.png", testing::PngBytes());
    const std::string c = Picture("c.png", testing::PngBytes());
    const std::string larger = Picture("l.gif", testing::GifBytes());
    const std::string failing = Picture("f.jpg", testing::JpegBytes());
    const std::string fresh = Picture("n.png", testing::PngBytes());
    Recorder rec;
    TaskManager m(settings_, 1);
    rec.Install(m);
    IncludeAll(m);
    // Looks the image up afresh each time. The path has to be registered, because the result of
    // the lookup is used without a null check.
    const auto stage = [&m](const std::string& path) {
        return m.GetImage(path)->CurrentProgress().stage;
    };
    EXPECT_EQ(stage(a), Stage::New);

    // One slot: two compressions run (the tool waits at its gate), the third waits its turn.
    m.Compress({a, b, c}, Opt());
    ASSERT_TRUE(Eventually([&] { return ToolsStarted() == 2; }));
    EXPECT_EQ(stage(a), Stage::Working);
    EXPECT_EQ(stage(b), Stage::Working);
    EXPECT_EQ(stage(c), Stage::Waiting);
    EXPECT_EQ(stage(fresh), Stage::New);
    OpenGate();
    ASSERT_TRUE(rec.WaitEnds(3));
    for (const std::string& path : {a, b, c}) {
        const TaskImage::Progress p = m.GetImage(path)->CurrentProgress();
        EXPECT_EQ(p.stage, Stage::Compressed) << path;
        EXPECT_EQ(p.format, protocol::ImageFormat::Png) << path;
        EXPECT_EQ(p.error, "") << path;
        EXPECT_TRUE(p.status.isCompressed) << path;
        EXPECT_EQ(p.status.compressedSize, 40) << path;
    }

    // The gate is still open, so the PNG compressions from here on are not held back. With the
    // three ends before, these make six.
    m.Compress({larger, failing}, Opt());
    m.Compress({fresh}, Opt("", "webp_lossy"));
    ASSERT_TRUE(rec.WaitEnds(6));
    const TaskImage::Progress kept = m.GetImage(larger)->CurrentProgress();
    // A result larger than the original has a stage of its own, apart from Failed: the tool did
    // its work, but the image stays as it was and has no result format.
    EXPECT_EQ(kept.stage, Stage::Kept);
    EXPECT_EQ(kept.error, "COMPRESS_LARGER");
    EXPECT_EQ(kept.format, protocol::ImageFormat::None);
    const TaskImage::Progress failed = m.GetImage(failing)->CurrentProgress();
    EXPECT_EQ(failed.stage, Stage::Failed);
    // Unlike the error given to the callback, the progress text names the exit status of the tool.
    EXPECT_NE(failed.error.find("exit status 3"), std::string::npos) << failed.error;
    const TaskImage::Progress converted = m.GetImage(fresh)->CurrentProgress();
    EXPECT_EQ(converted.stage, Stage::Compressed);
    EXPECT_EQ(converted.format, protocol::ImageFormat::Webp);

    // A restore forgets the outcome; an image that was not compressed keeps its failure.
    m.Restore({a, failing});
    const TaskImage::Progress restored = m.GetImage(a)->CurrentProgress();
    EXPECT_EQ(restored.stage, Stage::New);
    EXPECT_EQ(restored.format, protocol::ImageFormat::None);
    EXPECT_FALSE(restored.status.isCompressed);
    EXPECT_EQ(stage(failing), Stage::Failed);
    // Each run's outcome replaces the one before.
    tools_.Set("gifsicle", testing::kShrink);
    // An earlier larger result does not bar another try; with a shrinking tool the same image now
    // succeeds and its old error text is cleared.
    m.Compress({larger}, Opt());
    ASSERT_TRUE(rec.WaitEnds(7));
    EXPECT_EQ(m.GetImage(larger)->CurrentProgress().error, "");
    EXPECT_EQ(stage(larger), Stage::Compressed);
}

// What the library callbacks hear: each operation once, with only what changed; an include's
// after it and without the manager's lock (a callback that lists the images would wait for ever
// otherwise), a compression's before the images can start.
TEST_F(TaskManagerTest, LibraryCallbacksReportWhatEachOperationChanged) {
    tools_.Set("pngquant-mod", Gated());
    for (const char* name : {"a.png", "b.png", "c.png", "d.png"})
        Picture(name, testing::PngBytes());
    Recorder rec;
    TaskManager m(settings_, 1);
    rec.Install(m);
    std::mutex mu;
    std::vector<std::string> heard;  // "kind id id ..."
    const auto record = [&](std::string line) {
        std::lock_guard lock(mu);
        heard.push_back(std::move(line));
    };
    // Takes `kind` by value and appends to that copy, giving lines such as "removed 2 4".
    const auto joined = [](std::string kind, const std::vector<std::string>& ids) {
        for (const std::string& id : ids) kind += " " + id;
        return kind;
    };
    TaskManager::LibraryCallbacks callbacks;
    // Reads the registry from inside the callback, which checks two things: that this does not
    // block, and that the new images are already listed.
    callbacks.onAdded = [&](const std::vector<ImagePtr>& images) {
        std::string line = "added " + std::to_string(m.ImagesView()->size());
        for (const ImagePtr& image : images) line += " " + image->id;
        record(line);
    };
    callbacks.onRemoved = [&](const std::vector<std::string>& ids) {
        record(joined("removed", ids));
    };
    callbacks.onRestored = [&](const std::vector<std::string>& ids) {
        record(joined("restored", ids));
    };
    // Writes down how many compressions had started at this moment; 0 shows that the queue was
    // reported before any of them began.
    callbacks.onQueued = [&](const std::vector<std::string>& ids) {
        record(joined("queued", ids) + " started " + std::to_string(rec.Starts()));
    };
    m.SetLibraryCallbacks(callbacks);
    // Empties the list as it reads it, so each check sees only the lines since the one before.
    const auto take = [&] {
        std::lock_guard lock(mu);
        return std::exchange(heard, {});
    };

    std::vector<ImagePtr> img = IncludeAll(m);
    ASSERT_EQ(img.size(), 4u);
    EXPECT_EQ(take(), (std::vector<std::string>{
                          joined("added 4", {img[0]->id, img[1]->id, img[2]->id, img[3]->id})}));
    EXPECT_TRUE(IncludeAll(m).empty());
    EXPECT_TRUE(take().empty());  // nothing new: nothing said

    // a and b run at their gate, c waits.
    m.Compress({img[0]->id, img[1]->id, img[2]->path, "unknown"}, Opt());
    // An image named by its path is reported by its ID, and the unknown name is left out.
    EXPECT_EQ(take(), (std::vector<std::string>{
                          joined("queued", {img[0]->id, img[1]->id, img[2]->id}) + " started 0"}));
    ASSERT_TRUE(Eventually([&] { return ToolsStarted() == 2; }));
    // c leaves the queue; d was neither compressed nor queued.
    m.Restore({img[2]->id, img[3]->id, "unknown"});
    EXPECT_EQ(take(), (std::vector<std::string>{joined("restored", {img[2]->id})}));
    OpenGate();
    ASSERT_TRUE(rec.WaitEnds(2));
    m.Restore({img[0]->id, img[3]->id});
    // Only a was compressed. The restore of d changed nothing, so d is not named, and a call for d
    // alone makes no report at all.
    EXPECT_EQ(take(), (std::vector<std::string>{joined("restored", {img[0]->id})}));
    m.Restore({img[3]->id});
    EXPECT_TRUE(take().empty());

    m.Remove({img[1]->id, "unknown", img[3]->path});
    EXPECT_EQ(take(), (std::vector<std::string>{joined("removed", {img[1]->id, img[3]->id})}));
    // The image is already gone, so the second removal has nothing to report.
    m.Remove({img[1]->id});
    EXPECT_TRUE(take().empty());
}

TEST(ManagerSlots, OnePerProcessorUnlessToldAndNeverNone) {
    EXPECT_EQ(TaskManager(Settings{}).Slots(), platform::AvailableProcessors());
    EXPECT_GE(platform::AvailableProcessors(), 1u);
    EXPECT_EQ(TaskManager(Settings{}, 3).Slots(), 3u);
    // Zero is raised to one slot, since a manager must be able to run something.
    EXPECT_EQ(TaskManager(Settings{}, 0).Slots(), 1u);
}

// Every operation from several threads at once; afterwards every original is intact.
TEST_F(TaskManagerTest, StressKeepsEveryOriginal) {
    const std::string out = root_.Sub("out");
    fs::create_directories(out);
    // JPEGs with an x in the path fail, which keeps failures mixed in with successes; the others
    // take a moment and come out at 40 bytes.
    tools_.Set("cjpeg-mod", "case \"$IN\" in *x*) exit 5;; esac; sleep 0.02; head -c 40 \"$IN\"");
    tools_.Set("gifsicle", testing::kGrow);
    std::map<std::string, std::string> originals;
    for (int i = 0; i < 4; ++i) {
        const std::string n = std::to_string(i);
        // Pictures of the same format differ in size or filling, so an original put back at the
        // wrong path would not match.
        for (auto [name, bytes] : {std::pair{"p" + n + ".png", testing::RealPng(20 + i, 20)},
                                   std::pair{"j" + n + ".jpg", testing::JpegBytes('a' + i)},
                                   std::pair{"x" + n + ".jpg", testing::JpegBytes('k' + i)},
                                   std::pair{"g" + n + ".gif", testing::GifBytes('a' + i)}})
            originals[Picture(name, bytes)] = bytes;
    }
    const std::vector<std::shared_ptr<const Option>> options = {
        Opt(), Opt(out), Opt("", "webp_lossy"), Opt(out, "webp_lossless"), Opt("", "webp")};
    {
        std::atomic<int> events{0};  // outlives the manager, whose threads count into it
        TaskManager m(settings_, 2);
        m.SetCallbacks([&](const ImagePtr&) { ++events; }, [&](const ImagePtr&) { ++events; },
                       [&](const ImagePtr&, const Error&) { ++events; });
        IncludeAll(m);

        std::atomic<bool> stop{false};
        std::vector<std::thread> workers;
        // Fixed seeds give each thread the same random numbers in every run; how the threads
        // interleave still varies.
        for (unsigned seed = 1; seed <= 4; ++seed) {
            workers.emplace_back([&, seed] {
                std::mt19937 rng(seed);
                // Picks about a third of the images, each by ID or by path. The list may be empty,
                // which Compress takes as all images, and another thread may have removed an image
                // before its ID is used.
                auto some = [&] {
                    std::vector<std::string> ids;
                    for (const auto& image : m.Images())
                        if (rng() % 3 == 0) ids.push_back(rng() % 2 ? image->id : image->path);
                    return ids;
                };
                while (!stop) {
                    switch (rng() % 7) {
                        case 0:
                            IncludeAll(m);
                            break;
                        case 1:
                        case 2:
                            m.Compress(some(), options[rng() % options.size()]);
                            break;
                        case 3:
                            m.Restore(some());
                            break;
                        case 4:
                            // Removal comes up in about 1 of 28 turns, so that the registry is not
                            // emptied too often for the other operations to have work.
                            if (rng() % 4 == 0) m.Remove(some());
                            break;
                        case 5:
                            for (const auto& image : m.Images()) {
                                auto status = image->Snapshot();
                                // A snapshot must be consistent in itself: whoever sees the image
                                // as compressed must also see the size of the result.
                                if (status.isCompressed) {
                                    EXPECT_GT(status.compressedSize, 0);
                                }
                                image->OriginalImagePath();
                                image->CompressedImagePath();
                            }
                            break;
                        case 6: {
                            auto ids = some();
                            // The lookup can give null even for an ID just listed, as another
                            // thread may have removed the image in between.
                            if (!ids.empty())
                                if (ImagePtr image = m.GetImage(ids[0]))
                                    image->ThumbnailImagePath(thumbnails_);
                            break;
                        }
                    }
                }
            });
        }
        std::this_thread::sleep_for(4s);
        stop = true;
        // All workers must have stopped before the final listing; an include still running could
        // register images that the removal below would miss.
        for (auto& t : workers) t.join();
        EXPECT_GT(events.load(), 0);

        // Removing everything puts back the originals of images still compressed, including those
        // whose compression is under way.
        std::vector<std::string> all;
        for (const auto& image : m.Images()) all.push_back(image->id);
        m.Remove(all);
    }  // waits for the compressions still running

    // Compared only after the manager has been destroyed, when no compression can touch the files
    // any more.
    for (const auto& [path, bytes] : originals) EXPECT_EQ(ReadFile(path), bytes) << path;
    EXPECT_TRUE(NoBackupsLeft());
}

}  // namespace
}  // namespace vorlin::task
