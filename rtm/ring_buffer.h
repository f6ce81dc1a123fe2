// RTC::RingBuffer: a fixed-capacity ring of samples read by the newest-sample rule.
#ifndef RTM_RING_BUFFER_H
#define RTM_RING_BUFFER_H

#include <cstddef>
#include <vector>

namespace RTC {

// Not thread-safe; the ports lock around it. Slots are allocated as they are first used and then
// reused, so a sequence sample keeps its storage from one write to the next.
template <typename T>
class RingBuffer {
 public:
  explicit RingBuffer(size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

  size_t capacity() const { return capacity_; }
  // Number of samples held (at most the capacity).
  size_t size() const { return slots_.size(); }
  // True when a sample was written after the last read.
  bool isNew() const { return unread_ > 0; }
  // Samples written since the last read (the ring drops the oldest beyond its capacity).
  size_t unread() const { return unread_; }

  // Stores a sample, overwriting the oldest when the ring is full (writes never block).
  void put(const T& value) {
    if (slots_.size() < capacity_) {
      slots_.push_back(value);
      newest_ = slots_.size() - 1;
    } else {
      newest_ = (newest_ + 1) % capacity_;
      slots_[newest_] = value;
    }
    if (unread_ < capacity_) ++unread_;
  }

  // Copies the newest sample into `out` and marks every held sample as read.
  // Returns false (leaving `out` alone) when nothing was ever written.
  bool readNewest(T& out) {
    if (slots_.empty()) return false;
    out = slots_[newest_];
    unread_ = 0;
    return true;
  }

  // Sample `age` steps older than the newest (0 = newest); for inspection.
  const T* peek(size_t age) const {
    if (age >= slots_.size()) return nullptr;
    return &slots_[(newest_ + capacity_ - age) % capacity_];
  }

 private:
  size_t capacity_;
  std::vector<T> slots_;
  size_t newest_ = 0;
  size_t unread_ = 0;
};

}  // namespace RTC

#endif  // RTM_RING_BUFFER_H
