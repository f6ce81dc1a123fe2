// Data ports: RTC::InPort<T> keeps the samples pushed to it in a ring buffer and hands out the
// newest; RTC::OutPort<T> pushes each written sample to every connected in-port.
// T is one of the IDL data types (RTC::TimedOctetSeq, RTC::TimedDoubleSeq, ...); samples travel
// as CORBA Anys so one remote interface serves every type.
#ifndef RTM_DATA_PORT_H
#define RTM_DATA_PORT_H

#include <atomic>
#include <iostream>
#include <map>
#include <mutex>
#include <string>

#include "idl/rtc.hh"
#include "rtm/ring_buffer.h"

namespace RTC {

// Name of an IDL type as its type code gives it, e.g. "TimedOctetSeq".
template <typename T>
std::string dataTypeName() {
  CORBA::Any any;
  any <<= T();
  CORBA::TypeCode_var tc = any.type();
  return tc->name();
}

// Large samples come and go on several threads, and the allocator keeps what they leave in its
// per-thread arenas: after a burst has been let go of, the free pages go back to the system.
void releaseFreeMemory();

// Bytes a sample holds, for the in-ports' byte budget: the payload of the sequence types,
// the size of the record for any other type.
inline size_t sampleBytes(const TimedOctetSeq& s) { return s.data.length(); }
inline size_t sampleBytes(const TimedDoubleSeq& s) { return s.data.length() * sizeof(double); }
template <typename T>
size_t sampleBytes(const T&) {
  return sizeof(T);
}

class InPortBase {
 public:
  // Default byte budget of every in-port: four 4096 x 4096 RGB frames (48 MiB each), the
  // largest camera frames the components here take.
  static constexpr size_t kDefaultMaxBufferBytes = 192u << 20;
  // A read that lets go of at least this much hands the free memory back to the system.
  static constexpr size_t kTrimBytes = 16u << 20;

  InPortBase(const char* name, const std::string& dataType) : name_(name), dataType_(dataType) {}
  virtual ~InPortBase() = default;
  InPortBase(const InPortBase&) = delete;
  InPortBase& operator=(const InPortBase&) = delete;

  const std::string& name() const { return name_; }
  const std::string& dataType() const { return dataType_; }
  // Takes one sample from a connected out-port (ORB request threads). False for a sample of
  // another type or one larger than the whole byte budget.
  virtual bool put(const CORBA::Any& sample) = 0;
  // The most bytes the buffered samples may hold (0: no budget); beyond it the oldest go. An
  // in-port that keeps no samples has no budget.
  virtual void setMaxBufferBytes(size_t bytes) { (void)bytes; }
  virtual size_t maxBufferBytes() { return 0; }

 private:
  std::string name_;
  std::string dataType_;
};

// The port does not own the bound variable; it must outlive the port.
template <typename T>
class InPort : public InPortBase {
 public:
  // Only non-blocking operation is provided: writes overwrite the oldest sample and reads
  // never wait, so the blocking flags and time-outs are accepted for compatibility only.
  InPort(const char* name, T& value, int bufsize = 64, bool read_block = false,
         bool write_block = false, int read_timeout = 0, int write_timeout = 0)
      : InPortBase(name, dataTypeName<T>()),
        value_(value),
        buffer_(bufsize > 0 ? static_cast<size_t>(bufsize) : 1, kDefaultMaxBufferBytes) {
    (void)read_block;
    (void)write_block;
    (void)read_timeout;
    (void)write_timeout;
  }

  // True when a sample arrived since the last read.
  bool isNew() {
    std::lock_guard<std::mutex> lock(mutex_);
    return buffer_.isNew();
  }

  // Copies the newest sample into the bound variable, marks the buffer read and lets go of the
  // older samples. False, leaving the variable as it was, when no sample ever arrived.
  bool read() {
    size_t released = 0;
    bool ok = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const size_t before = buffer_.bytes();
      ok = buffer_.readNewest(value_);
      released = before - buffer_.bytes();
    }
    if (released >= kTrimBytes) releaseFreeMemory();
    return ok;
  }

  // Stores a sample as if a connected out-port had sent it. False (nothing stored, one line on
  // standard error the first time) when the sample alone exceeds the byte budget.
  bool write(const T& sample) {
    const size_t bytes = sampleBytes(sample);
    size_t budget = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (buffer_.put(sample, bytes)) return true;
      budget = buffer_.maxBytes();
    }
    if (!oversizeReported_.exchange(true)) {
      std::cerr << "RTC::InPort " << name() << ": a sample of " << bytes
                << " bytes is larger than the port's buffer budget of " << budget
                << " bytes (inport.buffer.max_bytes); such samples are dropped" << std::endl;
    }
    return false;
  }

  bool put(const CORBA::Any& sample) override {
    const T* data = nullptr;
    if (!(sample >>= data) || data == nullptr) return false;
    return write(*data);
  }

  void setMaxBufferBytes(size_t bytes) override {
    std::lock_guard<std::mutex> lock(mutex_);
    buffer_.setMaxBytes(bytes);
  }
  size_t maxBufferBytes() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return buffer_.maxBytes();
  }

  size_t getBufferLength() const { return buffer_.capacity(); }
  // Samples held in the ring, and samples received since the last read.
  size_t bufferedCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return buffer_.size();
  }
  size_t unreadCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return buffer_.unread();
  }
  // Bytes the buffered samples hold.
  size_t bufferedBytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return buffer_.bytes();
  }

 private:
  T& value_;
  std::mutex mutex_;
  RingBuffer<T> buffer_;
  std::atomic<bool> oversizeReported_{false};
};

class OutPortBase {
 public:
  OutPortBase(const char* name, const std::string& dataType) : name_(name), dataType_(dataType) {}
  virtual ~OutPortBase();
  OutPortBase(const OutPortBase&) = delete;
  OutPortBase& operator=(const OutPortBase&) = delete;

  const std::string& name() const { return name_; }
  const std::string& dataType() const { return dataType_; }

  // Connections, keyed by connector id (set by the port's connect/disconnect).
  void addTarget(const std::string& connectorId, DataInPortService_ptr target);
  void removeTarget(const std::string& connectorId);
  size_t targetCount();

 protected:
  // Sends the sample to every target; true when all of them accepted it (also with none).
  bool push(const CORBA::Any& sample);

 private:
  std::string name_;
  std::string dataType_;
  std::mutex mutex_;
  std::map<std::string, DataInPortService_var> targets_;
};

// The port does not own the bound variable; it must outlive the port.
template <typename T>
class OutPort : public OutPortBase {
 public:
  OutPort(const char* name, T& value, long length = 8)
      : OutPortBase(name, dataTypeName<T>()),
        value_(value),
        buffer_(length > 0 ? static_cast<size_t>(length) : 1) {}

  // Writes the bound variable: keeps a copy in the buffer and delivers it to every connected
  // in-port. True when every delivery succeeded.
  bool write() { return write(value_); }

  bool write(const T& sample) {
    CORBA::Any any;
    any <<= sample;
    {
      std::lock_guard<std::mutex> lock(bufferMutex_);
      buffer_.put(sample);
    }
    return push(any);
  }

  size_t getBufferLength() const { return buffer_.capacity(); }
  size_t bufferedCount() {
    std::lock_guard<std::mutex> lock(bufferMutex_);
    return buffer_.size();
  }

 private:
  T& value_;
  std::mutex bufferMutex_;
  RingBuffer<T> buffer_;
};

}  // namespace RTC

#endif  // RTM_DATA_PORT_H
