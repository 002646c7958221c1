/*
 * Checks that ThreadPool::ParallelFor runs its body once per index, with several callers on one
 * pool and with a body that throws, and that Resample gives equal pixels when called from several
 * threads. The bodies count in atomics because they may run on different threads at once. Totals
 * are read after ParallelFor returns or the calling threads are joined, when the work behind them
 * is finished.
 */
#include "vorlin/img/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "vorlin/img/resample.hpp"

namespace vorlin::img {
namespace {

TEST(ThreadPool, RunsEveryIndexOnce) {
    for (unsigned workers : {0u, 1u, 3u}) {
        ThreadPool pool(workers);
        // For a count of 0 the body must not run at all: hits is then empty and hits[i] would be
        // out of range.
        for (unsigned count : {0u, 1u, 2u, 5u, 64u}) {
            std::vector<std::atomic<int>> hits(count);
            pool.ParallelFor(count, [&](unsigned i) { hits[i].fetch_add(1); });
            for (unsigned i = 0; i < count; ++i)
                EXPECT_EQ(hits[i].load(), 1) << i << " of " << count;
        }
    }
}

TEST(ThreadPool, ManyCallersShareOnePool) {
    ThreadPool pool(2);
    std::atomic<long> total{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 6; ++t) {
        callers.emplace_back([&] {
            for (int round = 0; round < 50; ++round) {
                pool.ParallelFor(7, [&](unsigned i) { total.fetch_add(i + 1); });
            }
        });
    }
    for (auto& c : callers) c.join();
    // One call adds 1 + 2 + ... + 7 = 28, so 6 callers of 50 rounds make 8400.
    EXPECT_EQ(total.load(), 6L * 50 * 28);
}

TEST(ThreadPool, ExceptionReachesTheCallerAfterAllIndicesRan) {
    ThreadPool pool(2);
    std::atomic<int> ran{0};
    EXPECT_THROW(pool.ParallelFor(8,
                                  [&](unsigned i) {
                                      ran.fetch_add(1);
                                      // Index 3 counts itself before it throws, so ran reaches 8
                                      // if the other indices still run.
                                      if (i == 3) throw std::runtime_error("band failed");
                                  }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), 8);
    // The pool still works afterwards.
    std::atomic<int> after{0};
    pool.ParallelFor(4, [&](unsigned) { after.fetch_add(1); });
    EXPECT_EQ(after.load(), 4);
}

// Several request tasks resampling at once share the one pool; each gets the result it would
// get alone, whatever the bands.
TEST(ThreadPool, ConcurrentResamplesAgree) {
    const uint32_t W = 211, H = 97;
    std::vector<uint8_t> pix(size_t{W} * H * 4);
    for (size_t i = 0; i < pix.size(); ++i) pix[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    const Raster src{W, H, RGBA8Pixels{pix, false}};
    auto alone = Resample(src, 40, 19, 1);
    ASSERT_FALSE(alone.err);
    std::vector<Raster> results(6);
    std::vector<std::thread> callers;
    for (unsigned t = 0; t < results.size(); ++t) {
        // t is captured by value because the loop goes on changing it; the bands go from 2 to 7,
        // against 1 for the picture made alone.
        callers.emplace_back([&, t] { results[t] = Resample(src, 40, 19, t + 2).value; });
    }
    for (auto& c : callers) c.join();
    for (const Raster& r : results) EXPECT_EQ(r, alone.value);
}

}  // namespace
}  // namespace vorlin::img
