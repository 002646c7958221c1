#pragma once
// A small pool of worker threads for splitting one resampling pass into bands. One pool serves
// the whole process; its threads start on first use and are joined at exit.
//
// The calling thread works on its own batch too, and only waits once every band has been taken,
// so callers never deadlock however many of them share the pool at once.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vorlin::img {

class ThreadPool {
  public:
    // `workers` threads besides the callers.
    explicit ThreadPool(unsigned workers);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // The process-wide pool: one worker fewer than there are logical processors.
    static ThreadPool& Shared();

    // Runs fn(0) .. fn(count - 1), in parallel, and returns when all have finished. The first
    // exception thrown by a call is rethrown here after the others have finished.
    void ParallelFor(unsigned count, const std::function<void(unsigned)>& fn);

  private:
    struct Batch;
    void Work();
    // Runs one claimed index of `b` and records its end. Called without the lock.
    void Run(Batch& b, unsigned index);

    std::mutex mu_;
    std::condition_variable wake_;  // work was queued, or the pool stops
    std::condition_variable done_;  // some batch finished one index
    std::deque<std::shared_ptr<Batch>> queue_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace vorlin::img
