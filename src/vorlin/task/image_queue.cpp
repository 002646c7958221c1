/*
 * Keeps a deque for the order and a set of raw pointers for quick membership tests. Both change
 * together under mu_, and the deque's shared pointers keep each image alive while its address is
 * in the set.
 */
#include "vorlin/task/image_queue.hpp"

namespace vorlin::task {

void ImageQueue::Append(const ImagePtr& image) {
    std::lock_guard lock(mu_);
    if (members_.insert(image.get()).second) list_.push_back(image);
}

bool ImageQueue::Remove(const ImagePtr& image) {
    std::lock_guard lock(mu_);
    if (members_.count(image.get()) == 0) return false;
    const std::ptrdiff_t i = indexOf(image);
    list_.erase(list_.begin() + i);
    members_.erase(image.get());
    return true;
}

ImagePtr ImageQueue::Pop() {
    std::lock_guard lock(mu_);
    if (list_.empty()) return nullptr;
    // The move leaves a null pointer in the list, so the set entry is erased through `front`.
    ImagePtr front = std::move(list_.front());
    list_.pop_front();
    members_.erase(front.get());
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

// Takes no lock: Remove calls it while holding mu_, which cannot be locked twice.
std::ptrdiff_t ImageQueue::indexOf(const ImagePtr& image) const {
    if (members_.count(image.get()) == 0) return -1;
    for (std::size_t i = 0; i < list_.size(); ++i)
        if (list_[i] == image) return static_cast<std::ptrdiff_t>(i);
    return -1;
}

}  // namespace vorlin::task
