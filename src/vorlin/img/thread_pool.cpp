/*
 * Batches queue up behind one lock, and their indices are handed out singly under it while the
 * function itself runs unlocked. A batch leaves the queue when its last index is claimed, not when
 * it completes; completion is counted separately, and that count releases the caller.
 */
#include "vorlin/img/thread_pool.hpp"

#include <algorithm>
#include <exception>

#include "vorlin/util/platform/processors.hpp"

namespace vorlin::img {

struct ThreadPool::Batch {
    // Borrowed from ParallelFor's caller, which stays blocked until the last call has ended.
    const std::function<void(unsigned)>* fn = nullptr;
    unsigned count = 0;
    unsigned next = 0;      // next index to hand out (guarded by the pool's lock)
    unsigned finished = 0;  // indices run to their end (guarded by the pool's lock)
    std::exception_ptr error;
};

ThreadPool::ThreadPool(unsigned workers) {
    threads_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mu_);
        // Set under the lock so a worker about to sleep cannot miss the wake-up.
        stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

ThreadPool& ThreadPool::Shared() {
    // One processor gives zero workers, and ParallelFor then runs inline.
    static ThreadPool pool(platform::AvailableProcessors() - 1);
    return pool;
}

void ThreadPool::Run(Batch& b, unsigned index) {
    std::exception_ptr error;
    try {
        (*b.fn)(index);
    } catch (...) {
        error = std::current_exception();
    }
    {
        std::lock_guard lock(mu_);
        if (error && !b.error) b.error = error;
        // Failed calls count too, or the caller would wait forever.
        ++b.finished;
    }
    done_.notify_all();
}

void ThreadPool::Work() {
    std::unique_lock lock(mu_);
    for (;;) {
        wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping
        std::shared_ptr<Batch> b = queue_.front();
        const unsigned index = b->next++;
        // With count 3, claiming index 2 makes next 3 and unqueues the batch, so the front always
        // has an index left.
        if (b->next >= b->count) queue_.pop_front();
        lock.unlock();
        Run(*b, index);
        lock.lock();
    }
}

void ThreadPool::ParallelFor(unsigned count, const std::function<void(unsigned)>& fn) {
    if (count == 0) return;
    if (count == 1 || threads_.empty()) {
        for (unsigned i = 0; i < count; ++i) fn(i);
        return;
    }
    auto b = std::make_shared<Batch>();
    b->fn = &fn;
    b->count = count;
    std::unique_lock lock(mu_);
    queue_.push_back(b);
    wake_.notify_all();
    while (b->next < b->count) {
        const unsigned index = b->next++;
        // Other callers' batches may be ahead, hence the search.
        if (b->next >= b->count) queue_.erase(std::find(queue_.begin(), queue_.end(), b));
        lock.unlock();
        Run(*b, index);
        lock.lock();
    }
    done_.wait(lock, [&] { return b->finished == b->count; });
    if (b->error) std::rethrow_exception(b->error);
}

}  // namespace vorlin::img
