#pragma once
// A counter of at most `capacity` tokens that bounds the running compressions. It starts empty;
// Put waits while it is full, Take waits while it is empty. Tokens belong to no one in particular.

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace vorlin::task {

class SlotCounter {
  public:
    explicit SlotCounter(std::size_t capacity) : capacity_(capacity) {}
    SlotCounter(const SlotCounter&) = delete;
    SlotCounter& operator=(const SlotCounter&) = delete;

    void Put() {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return tokens_ < capacity_; });
        ++tokens_;
        changed_.notify_all();
    }

    void Take() {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return tokens_ > 0; });
        --tokens_;
        changed_.notify_all();
    }

    std::size_t Capacity() const { return capacity_; }

  private:
    const std::size_t capacity_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::size_t tokens_ = 0;
};

}  // namespace vorlin::task
