#pragma once
// Runs a function when the scope ends, unless released first: the clean-up that every early exit
// of a function needs, said once.

#include <utility>

namespace vorlin::util {

template <typename F>
class ScopeExit {
  public:
    explicit ScopeExit(F f) : f_(std::move(f)) {}
    ~ScopeExit() {
        if (armed_) f_();
    }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

    // The scope ended as planned: nothing to run.
    void Release() { armed_ = false; }

  private:
    F f_;
    bool armed_ = true;
};

}  // namespace vorlin::util
