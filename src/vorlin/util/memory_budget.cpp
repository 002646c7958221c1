/*
 * Counts bytes in use and admits callers strictly in turn. Reserve draws a ticket, sleeps until
 * that ticket is served and its bytes fit, and returns a Reservation, which gives the bytes back
 * through give when it is released or destroyed. The counters change only under mu_, and used_
 * stays at or below capacity_, so capacity_ - used_ cannot wrap.
 */
#include "vorlin/util/memory_budget.hpp"

#include <string>
#include <utility>

namespace vorlin::util {

MemoryBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

MemoryBudget::Reservation& MemoryBudget::Reservation::operator=(Reservation&& other) noexcept {
    if (this != &other) {
        // The bytes held so far go back first; overwritten, they would stay counted in used_ for
        // ever.
        Release();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

void MemoryBudget::Reservation::Release() {
    // budget_ is kept, so a released reservation can still grow again; a second call gives nothing
    // back.
    if (budget_ != nullptr && bytes_ != 0) budget_->give(bytes_);
    bytes_ = 0;
}

bool MemoryBudget::Reservation::TryGrowTo(std::uint64_t total) {
    if (total <= bytes_) return true;
    if (budget_ == nullptr) return false;
    std::lock_guard lock(budget_->mu_);
    const std::uint64_t more = total - bytes_;
    // Waiters come first: growing past them would let a holder jump the queue.
    if (budget_->serving_ != budget_->nextTicket_ || more > budget_->capacity_ - budget_->used_)
        return false;
    budget_->used_ += more;
    bytes_ = total;
    return true;
}

Error MemoryBudget::Exceeds(std::uint64_t bytes, std::string_view what) const {
    if (bytes <= capacity_) return {};
    // The need is rounded up and the capacity down: one byte over 2048 MiB reads as 2049 against
    // 2048.
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    return Error::New(ErrorKind::kLimit,
                      std::string(what) + ": needs " + std::to_string((bytes + kMiB - 1) / kMiB) +
                          " MiB, more than the " + std::to_string(capacity_ / kMiB) +
                          " MiB all decodes share");
}

Result<MemoryBudget::Reservation> MemoryBudget::Reserve(std::uint64_t bytes,
                                                        std::string_view what) {
    // A request above the capacity would never fit, and its ticket would block all later ones.
    if (Error err = Exceeds(bytes, what)) return {{}, err};
    std::unique_lock lock(mu_);
    const std::uint64_t ticket = nextTicket_++;
    // Just one ticket can pass at a time, so changes wake all waiters: notify_one might pick one
    // whose turn has not come.
    changed_.wait(lock, [&] { return serving_ == ticket && bytes <= capacity_ - used_; });
    used_ += bytes;
    ++serving_;
    lock.unlock();
    // The next in line may fit too.
    changed_.notify_all();
    Reservation held;
    held.budget_ = this;
    held.bytes_ = bytes;
    return {std::move(held), {}};
}

std::uint64_t MemoryBudget::InUse() const {
    std::lock_guard lock(mu_);
    return used_;
}

std::size_t MemoryBudget::Waiting() const {
    std::lock_guard lock(mu_);
    // With nextTicket_ at 5 and serving_ at 3, tickets 3 and 4 are waiting.
    return static_cast<std::size_t>(nextTicket_ - serving_);
}

void MemoryBudget::give(std::uint64_t bytes) {
    {
        std::lock_guard lock(mu_);
        used_ -= bytes;
    }
    changed_.notify_all();
}

}  // namespace vorlin::util
