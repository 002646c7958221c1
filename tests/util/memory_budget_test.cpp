#include "vorlin/util/memory_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vorlin::util {
namespace {

using namespace std::chrono_literals;

// Polls until `done` holds; false after 10 s (only a hang takes that long).
template <typename Done>
bool Eventually(Done done) {
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(1ms))
        if (done()) return true;
    return done();
}

TEST(MemoryBudget, ReservationsAddUpAndGiveBackWhenTheyGo) {
    MemoryBudget budget(100);
    {
        auto a = budget.Reserve(60, "a");
        ASSERT_FALSE(a.err);
        auto b = budget.Reserve(40, "b");
        ASSERT_FALSE(b.err);
        EXPECT_EQ(budget.InUse(), 100u);
        MemoryBudget::Reservation moved = std::move(b.value);
        EXPECT_EQ(moved.bytes(), 40u);
        EXPECT_EQ(b.value.bytes(), 0u);
        moved.Release();
        EXPECT_EQ(budget.InUse(), 60u);
        EXPECT_TRUE(a.value.TryGrowTo(100));
        EXPECT_FALSE(a.value.TryGrowTo(101));
        EXPECT_TRUE(a.value.TryGrowTo(50));  // holding more already
        EXPECT_EQ(a.value.bytes(), 100u);
    }
    EXPECT_EQ(budget.InUse(), 0u);
}

TEST(MemoryBudget, MoreThanTheWholeBudgetFailsAtOnce) {
    MemoryBudget budget(std::uint64_t{2} << 20);
    auto held = budget.Reserve(budget.Capacity(), "first");
    ASSERT_FALSE(held.err);
    // Fails without waiting, although the budget is all taken.
    auto r = budget.Reserve((std::uint64_t{3} << 20) - 1, "thumbnail of /p/a.png");
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Text(),
              "thumbnail of /p/a.png: needs 3 MiB, more than the 2 MiB all decodes share");
    EXPECT_EQ(budget.InUse(), budget.Capacity());
    EXPECT_FALSE(budget.Exceeds(budget.Capacity(), "x"));
}

// A reservation that does not fit waits until enough is given back, waiters are served in their
// order of arrival, and a holder cannot grow past a waiter.
TEST(MemoryBudget, ThoseThatDoNotFitWaitInTurn) {
    MemoryBudget budget(100);
    auto first = budget.Reserve(100, "first");
    ASSERT_FALSE(first.err);

    std::atomic<bool> bigHeld{false}, smallHeld{false};
    MemoryBudget::Reservation big, small;
    std::thread bigWaiter([&] {
        big = std::move(budget.Reserve(80, "big").value);
        bigHeld = true;
    });
    ASSERT_TRUE(Eventually([&] { return budget.Waiting() == 1; }));
    std::thread smallWaiter([&] {
        small = std::move(budget.Reserve(30, "small").value);
        smallHeld = true;
    });
    ASSERT_TRUE(Eventually([&] { return budget.Waiting() == 2; }));
    // Both wait while everything is held.
    EXPECT_FALSE(bigHeld);
    EXPECT_FALSE(smallHeld);

    first.value.Release();
    // The first in line is served; the second does not fit beside it and waits on.
    bigWaiter.join();
    EXPECT_TRUE(bigHeld);
    ASSERT_TRUE(Eventually([&] { return budget.Waiting() == 1; }));
    EXPECT_FALSE(smallHeld);
    EXPECT_EQ(budget.InUse(), 80u);
    EXPECT_FALSE(big.TryGrowTo(90));  // 10 bytes are free, but someone waits

    big.Release();
    smallWaiter.join();
    EXPECT_TRUE(smallHeld);
    EXPECT_EQ(budget.InUse(), 30u);
    small.Release();
    EXPECT_EQ(budget.InUse(), 0u);
}

}  // namespace
}  // namespace vorlin::util
