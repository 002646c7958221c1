/*
 * Keeps a first-in, first-out list under one mutex. The public methods that search lock first and
 * then call the private indexOf, which must not lock: std::mutex is not recursive, so locking
 * again would deadlock.
 */
#include "vorlin/task/image_queue.hpp"

namespace vorlin::task {

void ImageQueue::Append(const ImagePtr& image) {
    std::lock_guard lock(mu_);
    // Search and insertion share one lock, so two threads appending the same image cannot both
    // find it missing.
    if (indexOf(image) < 0) list_.push_back(image);
}

bool ImageQueue::Remove(const ImagePtr& image) {
    std::lock_guard lock(mu_);
    const std::ptrdiff_t i = indexOf(image);
    if (i < 0) return false;
    list_.erase(list_.begin() + i);
    return true;
}

ImagePtr ImageQueue::Pop() {
    std::lock_guard lock(mu_);
    if (list_.empty()) return nullptr;
    ImagePtr front = std::move(list_.front());
    list_.pop_front();
    return front;
}

std::size_t ImageQueue::Length() const {
    std::lock_guard lock(mu_);
    return list_.size();
}

std::ptrdiff_t ImageQueue::IndexOf(const ImagePtr& image) const {
    std::lock_guard lock(mu_);
    return indexOf(image);
}

std::ptrdiff_t ImageQueue::indexOf(const ImagePtr& image) const {
    for (std::size_t i = 0; i < list_.size(); ++i)
        if (list_[i] == image) return static_cast<std::ptrdiff_t>(i);
    return -1;
}

}  // namespace vorlin::task
