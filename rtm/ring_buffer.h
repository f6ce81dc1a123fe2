// RTC::RingBuffer: a bounded ring of samples read by the newest-sample rule.
#ifndef RTM_RING_BUFFER_H
#define RTM_RING_BUFFER_H

#include <cstddef>
#include <deque>
#include <utility>

namespace RTC {

// Not thread-safe; the ports lock around it. Bounded in count and, when a byte budget is set,
// in the bytes its samples hold: beyond either bound the oldest samples go. A read releases
// every sample older than the one it hands out, so the memory of a burst goes back as soon as
// it has been read.
template <typename T>
class RingBuffer {
 public:
  // `maxBytes` 0: no byte budget.
  explicit RingBuffer(size_t capacity, size_t maxBytes = 0)
      : capacity_(capacity < 1 ? 1 : capacity), maxBytes_(maxBytes) {}

  size_t capacity() const { return capacity_; }
  size_t maxBytes() const { return maxBytes_; }
  // A new budget applies from the next put.
  void setMaxBytes(size_t maxBytes) { maxBytes_ = maxBytes; }
  // Number of samples held (at most the capacity), and the bytes they hold.
  size_t size() const { return slots_.size(); }
  size_t bytes() const { return bytes_; }
  // True when a sample was written after the last read.
  bool isNew() const { return unread_ > 0; }
  // Samples written since the last read that are still held.
  size_t unread() const { return unread_; }

  // Stores a sample of `bytes` bytes, dropping the oldest ones to stay within the capacity and
  // the budget (writes never block). A sample larger than the whole budget is not stored: false.
  bool put(const T& value, size_t bytes = 0) {
    if (maxBytes_ > 0 && bytes > maxBytes_) return false;
    while (!slots_.empty() &&
           (slots_.size() >= capacity_ || (maxBytes_ > 0 && bytes_ + bytes > maxBytes_)))
      dropOldest();
    slots_.emplace_back(value, bytes);
    bytes_ += bytes;
    ++unread_;
    return true;
  }

  // Copies the newest sample into `out`, marks it read and releases the older ones.
  // Returns false (leaving `out` alone) when nothing was ever written.
  bool readNewest(T& out) {
    if (slots_.empty()) return false;
    out = slots_.back().first;
    unread_ = 0;
    while (slots_.size() > 1) dropOldest();
    return true;
  }

  // Sample `age` steps older than the newest (0 = newest); for inspection.
  const T* peek(size_t age) const {
    if (age >= slots_.size()) return nullptr;
    return &slots_[slots_.size() - 1 - age].first;
  }

 private:
  void dropOldest() {
    bytes_ -= slots_.front().second;
    slots_.pop_front();
    if (unread_ > slots_.size()) unread_ = slots_.size();
  }

  size_t capacity_;
  size_t maxBytes_;
  std::deque<std::pair<T, size_t>> slots_;
  size_t bytes_ = 0;
  size_t unread_ = 0;
};

}  // namespace RTC

#endif  // RTM_RING_BUFFER_H
