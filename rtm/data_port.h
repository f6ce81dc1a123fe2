// Data ports: RTC::InPort<T> keeps the samples pushed to it in a ring buffer and hands out the
// newest; RTC::OutPort<T> pushes each written sample to every connected in-port.
// T is one of the IDL data types (RTC::TimedOctetSeq, RTC::TimedDoubleSeq, ...); samples travel
// as CORBA Anys so one remote interface serves every type.
#ifndef RTM_DATA_PORT_H
#define RTM_DATA_PORT_H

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

class InPortBase {
 public:
  InPortBase(const char* name, const std::string& dataType) : name_(name), dataType_(dataType) {}
  virtual ~InPortBase() = default;
  InPortBase(const InPortBase&) = delete;
  InPortBase& operator=(const InPortBase&) = delete;

  const std::string& name() const { return name_; }
  const std::string& dataType() const { return dataType_; }
  // Takes one sample from a connected out-port (ORB request threads). False for a sample of
  // another type.
  virtual bool put(const CORBA::Any& sample) = 0;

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
        buffer_(bufsize > 0 ? static_cast<size_t>(bufsize) : 1) {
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

  // Copies the newest sample into the bound variable and marks the buffer read.
  // False, leaving the variable as it was, when no sample ever arrived.
  bool read() {
    std::lock_guard<std::mutex> lock(mutex_);
    return buffer_.readNewest(value_);
  }

  // Stores a sample as if a connected out-port had sent it.
  void write(const T& sample) {
    std::lock_guard<std::mutex> lock(mutex_);
    buffer_.put(sample);
  }

  bool put(const CORBA::Any& sample) override {
    const T* data = nullptr;
    if (!(sample >>= data) || data == nullptr) return false;
    write(*data);
    return true;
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

 private:
  T& value_;
  std::mutex mutex_;
  RingBuffer<T> buffer_;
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
