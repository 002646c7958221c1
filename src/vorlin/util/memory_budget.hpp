#pragma once
// A budget of bytes shared by operations that each hold much memory for a while (decodes of
// large images): a counting semaphore of bytes. An operation reserves what it will hold before it
// allocates and gives it back when done; one that does not fit now waits, in the order of arrival,
// until enough is given back; one that needs more than the whole budget fails at once.
//
// The owner creates one budget and hands it to every operation that draws on it; it must outlive
// their reservations.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "vorlin/util/error.hpp"

namespace vorlin::util {

class MemoryBudget {
  public:
    // Bytes held from a budget, given back when the reservation goes (or on Release).
    class Reservation {
      public:
        Reservation() = default;  // holds nothing
        ~Reservation() { Release(); }
        Reservation(Reservation&& other) noexcept;
        Reservation& operator=(Reservation&& other) noexcept;
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;

        std::uint64_t bytes() const { return bytes_; }
        // Holds `total` bytes in all when that is no more than held now, or when the difference
        // fits at once and nobody is waiting; false otherwise (still holding what it held).
        // Never waits: a holder that waited for more could wait for another holder that waits
        // for it.
        bool TryGrowTo(std::uint64_t total);
        void Release();

      private:
        friend class MemoryBudget;
        MemoryBudget* budget_ = nullptr;
        std::uint64_t bytes_ = 0;
    };

    explicit MemoryBudget(std::uint64_t capacity) : capacity_(capacity) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // Waits until `bytes` fit and returns their reservation. `what` names the operation in the
    // error of Exceeds, the only failure.
    Result<Reservation> Reserve(std::uint64_t bytes, std::string_view what);
    // The error of an operation (`what`) that needs more than the whole budget, e.g.
    // "thumbnail of /p/a.png: needs 3072 MiB, more than the 2048 MiB all decodes share"; none
    // when `bytes` fit in the budget.
    Error Exceeds(std::uint64_t bytes, std::string_view what) const;

    std::uint64_t Capacity() const { return capacity_; }
    std::uint64_t InUse() const;
    // Reservations waiting now.
    std::size_t Waiting() const;

  private:
    void give(std::uint64_t bytes);

    const std::uint64_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::uint64_t used_ = 0;
    // Waiters are served in the order of their tickets, so a large one is not passed for ever by
    // smaller ones that keep fitting.
    std::uint64_t nextTicket_ = 0;
    std::uint64_t serving_ = 0;
};

}  // namespace vorlin::util
