/*
 * Checks that ImageQueue hands images back first in, first out, holds each at most once and tells
 * them apart by pointer. The images from Queued are never run, so only the queue's own state
 * counts. The last test has three threads append while a fourth pops, then compares what went in
 * with what came out.
 */
#include "vorlin/task/image_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "vorlin/task/task_image.hpp"

namespace vorlin::task {
namespace {

// An image that is only queued, never compressed: it needs no cache or tools.
ImagePtr Queued(const char* path) {
    return NewTaskImage(MakeResources({}), path, 1);
}

// Pops until the null that marks an empty queue, so q is used up afterwards.
std::vector<ImagePtr> Drain(ImageQueue& q) {
    std::vector<ImagePtr> out;
    while (ImagePtr image = q.Pop()) out.push_back(image);
    return out;
}

TEST(ImageQueue, KeepsOrderAndEachImageOnce) {
    ImageQueue q;
    ImagePtr a = Queued("a.png"), b = Queued("b.png"), c = Queued("c.png");
    EXPECT_EQ(q.Pop(), nullptr);
    EXPECT_EQ(q.Length(), 0u);

    q.Append(a);
    q.Append(b);
    q.Append(a);  // stays at its first place
    q.Append(c);
    EXPECT_EQ(q.Length(), 3u);
    EXPECT_EQ(q.IndexOf(a), 0);
    EXPECT_EQ(q.IndexOf(c), 2);

    q.Remove(b);
    q.Remove(b);  // not queued: nothing changes
    EXPECT_EQ(q.IndexOf(b), -1);
    EXPECT_EQ(Drain(q), (std::vector<ImagePtr>{a, c}));
}

TEST(ImageQueue, ComparesByIdentityNotByPath) {
    ImageQueue q;
    ImagePtr a = Queued("same.png"), twin = Queued("same.png");
    q.Append(a);
    q.Append(twin);
    EXPECT_EQ(q.Length(), 2u);
    q.Remove(twin);
    EXPECT_EQ(q.IndexOf(a), 0);
    EXPECT_EQ(q.IndexOf(twin), -1);
}

TEST(ImageQueue, PoppedImageAppendedAgainGoesToTheBack) {
    ImageQueue q;
    ImagePtr a = Queued("a.png"), b = Queued("b.png");
    q.Append(a);
    q.Append(b);
    ASSERT_EQ(q.Pop(), a);
    // Pop took a off the queue, so this append puts it behind b instead of keeping an old place.
    q.Append(a);
    EXPECT_EQ(Drain(q), (std::vector<ImagePtr>{b, a}));
}

TEST(ImageQueue, ConcurrentAppendAndPopLoseNothing) {
    ImageQueue q;
    constexpr int kPerThread = 200;
    std::vector<std::vector<ImagePtr>> made(3);
    for (auto& list : made)
        for (int i = 0; i < kPerThread; ++i) list.push_back(Queued("x.png"));
    std::vector<ImagePtr> popped;
    std::thread popper([&] {
        // May start before anything is queued, so a null pop is simply retried until 3 * 200 = 600
        // images are out.
        while (popped.size() < 3 * kPerThread)
            if (ImagePtr image = q.Pop()) popped.push_back(image);
    });
    std::vector<std::thread> appenders;
    for (auto& list : made)
        appenders.emplace_back([&q, &list] {
            for (const auto& image : list) q.Append(image);
        });
    for (auto& t : appenders) t.join();
    popper.join();
    EXPECT_EQ(q.Length(), 0u);
    // Each image popped exactly once.
    std::vector<ImagePtr> all;
    for (const auto& list : made) all.insert(all.end(), list.begin(), list.end());
    // The threads interleave freely, so both lists are sorted by pointer before the comparison.
    std::sort(all.begin(), all.end());
    std::sort(popped.begin(), popped.end());
    EXPECT_EQ(popped, all);
}

}  // namespace
}  // namespace vorlin::task
