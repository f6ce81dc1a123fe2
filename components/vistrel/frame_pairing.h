// Stereo pairing of the component's camera frames: a left frame goes with the right frame of the
// same capture stamp, never with one of another instant.
//
// Frames arrive on ORB request threads, each side on its own; the execute cycle takes the newest
// complete pair. The rules:
// - Two frames pair when their stamps differ by at most kPairTolerance. The camera component
//   stamps both frames of a pair with the same capture time; the tolerance admits cameras that
//   stamp each side by itself from one trigger.
// - A frame waits at most kPartnerWait (from its arrival) for its partner, and at most
//   kMaxWaiting frames of a side wait at once; beyond either bound the oldest go, counted as
//   unpaired. A frame stamped earlier than the newest pair made (by up to kClockRestart) is too
//   late and goes at once, counted as late; one stamped far earlier means the camera's clock
//   started again, and pairing goes on from it. Frames of a camera that stamps nothing (all 0)
//   pair as they come, as there is no instant to tell them apart by.
// - One complete pair is kept for the cycle: a newer one replaces it (counted as replaced), so
//   that frames arriving while the engine is busy are dropped and the newest is kept.
// - Without a right stream (no right frame arrived within kRightSilence) a left frame is taken
//   on its own at once, as a single-camera frame.
#ifndef COMPONENT_FRAME_PAIRING_H
#define COMPONENT_FRAME_PAIRING_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <utility>

// Counts since the last reset (activation).
struct PairingCounts {
  uint64_t left = 0;      // left frames received
  uint64_t right = 0;     // right frames received
  uint64_t pairs = 0;     // complete pairs made
  uint64_t singles = 0;   // left frames made ready alone (no right stream)
  uint64_t taken = 0;     // pairs and singles the cycle took
  uint64_t replaced = 0;  // ready ones a newer one replaced before the cycle took them
  uint64_t unpaired = 0;  // frames whose partner did not come in time (or that were crowded out)
  uint64_t late = 0;      // frames stamped earlier than the newest pair already made
  uint64_t oversize = 0;  // frames refused because the frames held would exceed the byte budget

  // "frames: left L, right R; pairs P, single S, taken T; dropped: replaced X, unpaired U,
  // late Y, oversize O".
  std::string text() const {
    return "frames: left " + std::to_string(left) + ", right " + std::to_string(right) +
           "; pairs " + std::to_string(pairs) + ", single " + std::to_string(singles) + ", taken " +
           std::to_string(taken) + "; dropped: replaced " + std::to_string(replaced) +
           ", unpaired " + std::to_string(unpaired) + ", late " + std::to_string(late) +
           ", oversize " + std::to_string(oversize);
  }
};

// A capture stamp as nanoseconds.
template <typename Stamp>
int64_t stampNanoseconds(const Stamp& tm) {
  return static_cast<int64_t>(tm.sec) * 1000000000 + static_cast<int64_t>(tm.nsec);
}

// Sample: a type with a capture stamp `tm` (sec, nsec). `transfer` hands a sample's content to
// another, leaving the first empty: frames are large, and the middleware's sequences copy on
// assignment, so frames are never copied inside.
template <typename Sample>
class FramePairing {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int64_t kPairTolerance = 1000000;  // 1 ms, in nanoseconds
  static constexpr std::chrono::milliseconds kPartnerWait{200};
  static constexpr size_t kMaxWaiting = 8;
  static constexpr std::chrono::milliseconds kRightSilence{2000};
  static constexpr int64_t kClockRestart = 1000000000;  // 1 s, in nanoseconds

  using Transfer = std::function<void(Sample& from, Sample& to)>;

  // `bytes` tells a sample's size; each side's waiting frames hold at most `maxBytes`.
  explicit FramePairing(
      std::function<size_t(const Sample&)> bytes, size_t maxBytes = size_t(192) << 20,
      Transfer transfer = [](Sample& from, Sample& to) { to = std::move(from); })
      : bytes_(std::move(bytes)), transfer_(std::move(transfer)), maxBytes_{maxBytes, maxBytes} {}

  // A side's byte budget (0: none); applies from its next frame.
  void setMaxBytes(bool right, size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    maxBytes_[right ? 1 : 0] = bytes;
  }

  // Called (outside the lock, on the thread that delivered the frame) whenever a pair or a
  // single frame becomes ready.
  void setOnReady(std::function<void()> onReady) {
    std::lock_guard<std::mutex> lock(mutex_);
    onReady_ = std::move(onReady);
  }

  // Takes one frame of a side (its content: `sample` is left empty). `now` is its arrival.
  void put(bool right, Sample& sample, Clock::time_point now = Clock::now()) {
    bool ready = false;
    std::function<void()> onReady;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ready = place(right, sample, now);
      if (ready) onReady = onReady_;
    }
    if (onReady) onReady();
  }

  // Moves the newest ready frames into `left` (and `right` for a pair: *stereo true); false when
  // none is ready. Waiting frames past their time are dropped first.
  bool take(Sample* left, Sample* right, bool* stereo, Clock::time_point now = Clock::now()) {
    std::lock_guard<std::mutex> lock(mutex_);
    expire(now);
    if (!ready_) return false;
    transfer_(readyLeft_, *left);
    *stereo = readyStereo_;
    if (readyStereo_) transfer_(readyRight_, *right);
    ready_ = false;
    ++counts_.taken;
    return true;
  }

  bool ready() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ready_;
  }
  // Frames held: ready or waiting for a partner.
  size_t held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return (ready_ ? (readyStereo_ ? 2 : 1) : 0) + waiting_[0].size() + waiting_[1].size();
  }
  PairingCounts counts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
  }
  // Counts start again from zero (activation); the frames held stay.
  void resetCounts() {
    std::lock_guard<std::mutex> lock(mutex_);
    counts_ = PairingCounts();
  }

 private:
  struct Waiting {
    Sample sample;
    int64_t stamp = 0;
    Clock::time_point arrival;
    size_t bytes = 0;
  };

  // True when the frame made a pair or a single frame ready.
  bool place(bool right, Sample& sample, Clock::time_point now) {
    ++(right ? counts_.right : counts_.left);
    if (right) {
      rightSeen_ = true;
      lastRight_ = now;
    }
    expire(now);
    const int64_t stamp = stampNanoseconds(sample.tm);
    if (hasNewest_ && stamp < newest_) {
      if (newest_ - stamp <= kClockRestart) {
        // Older than the newest pair (or single frame): the cycle has moved on.
        ++counts_.late;
        return false;
      }
      // Far older: the camera's clock started again; its frames pair from here on.
      hasNewest_ = false;
    }
    std::list<Waiting>& others = waiting_[right ? 0 : 1];
    auto partner = others.end();
    int64_t best = kPairTolerance + 1;
    for (auto it = others.begin(); it != others.end(); ++it) {
      const int64_t d = it->stamp > stamp ? it->stamp - stamp : stamp - it->stamp;
      if (d < best) {
        best = d;
        partner = it;
      }
    }
    if (partner != others.end()) {
      const int64_t leftStamp = right ? partner->stamp : stamp;
      heldBytes_[right ? 0 : 1] -= partner->bytes;
      Sample found;
      transfer_(partner->sample, found);
      others.erase(partner);
      makeReady(right ? found : sample, right ? &sample : &found, leftStamp);
      return true;
    }
    if (!right && !rightStream(now)) {
      makeReady(sample, nullptr, stamp);
      return true;
    }
    const size_t bytes = bytes_(sample);
    const int k = right ? 1 : 0;
    std::list<Waiting>& mine = waiting_[k];
    const size_t budget = maxBytes_[k];
    if (budget > 0 && bytes > budget) {
      ++counts_.oversize;
      return false;
    }
    while (!mine.empty() &&
           (mine.size() >= kMaxWaiting || (budget > 0 && heldBytes_[k] + bytes > budget))) {
      heldBytes_[k] -= mine.front().bytes;
      mine.pop_front();
      ++counts_.unpaired;
    }
    // Kept in stamp order: a frame delivered out of order goes to its place.
    auto at = mine.end();
    while (at != mine.begin() && std::prev(at)->stamp > stamp) --at;
    auto slot = mine.emplace(at);
    transfer_(sample, slot->sample);
    slot->stamp = stamp;
    slot->arrival = now;
    slot->bytes = bytes;
    heldBytes_[k] += bytes;
    return false;
  }

  void makeReady(Sample& left, Sample* right, int64_t leftStamp) {
    if (ready_) ++counts_.replaced;
    transfer_(left, readyLeft_);
    readyStereo_ = right != nullptr;
    if (right != nullptr) transfer_(*right, readyRight_);
    ready_ = true;
    ++(readyStereo_ ? counts_.pairs : counts_.singles);
    newest_ = leftStamp;
    hasNewest_ = true;
    // Frames older than the pair will never be taken: their partners would come too late.
    dropWaiting([leftStamp](const Waiting& w) { return w.stamp < leftStamp; });
  }

  void expire(Clock::time_point now) {
    dropWaiting([now](const Waiting& w) { return now - w.arrival > kPartnerWait; });
  }

  // Drops the oldest waiting frames of each side while `drop` holds for them, as unpaired.
  template <typename Drop>
  void dropWaiting(Drop drop) {
    for (int k = 0; k < 2; ++k) {
      std::list<Waiting>& side = waiting_[k];
      while (!side.empty() && drop(side.front())) {
        heldBytes_[k] -= side.front().bytes;
        side.pop_front();
        ++counts_.unpaired;
      }
    }
  }

  bool rightStream(Clock::time_point now) const {
    return rightSeen_ && now - lastRight_ <= kRightSilence;
  }

  std::function<size_t(const Sample&)> bytes_;
  Transfer transfer_;
  size_t maxBytes_[2];
  std::mutex mutex_;
  std::function<void()> onReady_;
  std::list<Waiting> waiting_[2];  // left, right; in stamp order (a list: frames never move)
  size_t heldBytes_[2] = {0, 0};
  Sample readyLeft_;
  Sample readyRight_;
  bool ready_ = false;
  bool readyStereo_ = false;
  int64_t newest_ = 0;  // left stamp of the newest pair or single made
  bool hasNewest_ = false;
  bool rightSeen_ = false;
  Clock::time_point lastRight_;
  PairingCounts counts_;
};

#endif  // COMPONENT_FRAME_PAIRING_H
