#pragma once
// The images waiting for compression, in the order they were asked for. An image is in the queue
// at most once; images are compared by identity (the same record), never by ID or path.
//
// Every operation takes the queue's own lock for its whole run. That lock is a leaf: while it is
// held the queue takes no other lock and calls nothing outside itself.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_set>

namespace vorlin::task {

class TaskImage;
using ImagePtr = std::shared_ptr<TaskImage>;

class ImageQueue {
  public:
    ImageQueue() = default;
    ImageQueue(const ImageQueue&) = delete;
    ImageQueue& operator=(const ImageQueue&) = delete;

    // Adds the image at the back unless it is already queued (then nothing changes).
    void Append(const ImagePtr& image);
    // Takes the image out when it is queued (then true); the others keep their order.
    bool Remove(const ImagePtr& image);
    // Takes the front image out; nullptr when the queue is empty.
    ImagePtr Pop();
    std::size_t Length() const;
    // 0-based position of the image, or -1 when it is not queued.
    std::ptrdiff_t IndexOf(const ImagePtr& image) const;

  private:
    std::ptrdiff_t indexOf(const ImagePtr& image) const;  // caller holds mu_

    mutable std::mutex mu_;
    std::deque<ImagePtr> list_;
    // The images in list_, so that queueing many images does not search the list for each.
    std::unordered_set<const TaskImage*> members_;
};

}  // namespace vorlin::task
