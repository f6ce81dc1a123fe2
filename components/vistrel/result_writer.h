// Writes the result images on a thread of its own, so that encoding and handing a 1.8 MB
// picture to the middleware does not lengthen the execute cycle. The cycle hands a sample over
// (its block, not a copy) and gets an idle block of the same size back to draw the next picture
// into; a picture handed over while the one before is still being written replaces the one
// waiting (the newest is sent).
#ifndef COMPONENT_RESULT_WRITER_H
#define COMPONENT_RESULT_WRITER_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "rtm/rtm.h"

class ResultWriter {
 public:
  using Sample = RTC::TimedOctetSeq;
  // `write` sends one sample (on the writer's thread); `transfer` hands a sample's block to
  // another without copying it.
  ResultWriter(std::function<void(const Sample&)> write,
               std::function<void(Sample& from, Sample& to)> transfer)
      : write_(std::move(write)), transfer_(std::move(transfer)) {}
  ~ResultWriter() { stop(); }
  ResultWriter(const ResultWriter&) = delete;
  ResultWriter& operator=(const ResultWriter&) = delete;

  // Takes `sample`'s content for writing; `sample` gets an idle block of its length back (a new
  // one when none is idle). Starts the thread on first use.
  void hand(Sample& sample) {
    const CORBA::ULong length = sample.data.length();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopped_) return;
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
      if (hasPending_) {
        ++replaced_;
        transfer_(pending_, idle_);
      }
      transfer_(sample, pending_);
      hasPending_ = true;
      if (idle_.data.length() == length) transfer_(idle_, sample);
    }
    if (sample.data.length() != length) sample.data.length(length);
    wake_.notify_one();
  }

  // Waits until every sample handed over has been written.
  void flush() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return stopped_ || (!hasPending_ && !writingNow_); });
  }

  // Waits for the write in progress and ends the thread; later samples are not written.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    wake_.notify_one();
    done_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Pictures replaced before they were written.
  uint64_t replaced() {
    std::lock_guard<std::mutex> lock(mutex_);
    return replaced_;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopped_ || hasPending_; });
      if (stopped_) return;
      transfer_(pending_, writing_);
      hasPending_ = false;
      writingNow_ = true;
      lock.unlock();
      write_(writing_);
      lock.lock();
      transfer_(writing_, idle_);
      writingNow_ = false;
      done_.notify_all();
    }
  }

  std::function<void(const Sample&)> write_;
  std::function<void(Sample& from, Sample& to)> transfer_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::thread thread_;
  bool stopped_ = false;
  bool hasPending_ = false;
  bool writingNow_ = false;
  uint64_t replaced_ = 0;
  Sample pending_;  // waiting to be written
  Sample writing_;  // being written (the thread's alone while unlocked)
  Sample idle_;     // written; handed back for the next picture
};

#endif  // COMPONENT_RESULT_WRITER_H
