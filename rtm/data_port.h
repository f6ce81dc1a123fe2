// Data ports: RTC::InPort<T> keeps the samples pushed to it in a ring buffer and hands out the
// newest; RTC::OutPort<T> sends each written sample to every connected in-port.
// T is one of the data types of idl/rtc_types.idl (RTC::TimedOctetSeq, RTC::TimedDoubleSeq, ...).
// On the wire a sample is its plain CDR (rtm/cdr.h) in the byte order its connection asked for.
#ifndef RTM_DATA_PORT_H
#define RTM_DATA_PORT_H

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "idl/rtc_types.hh"
#include "rtm/cdr.h"
#include "rtm/publisher.h"
#include "rtm/ring_buffer.h"

namespace RTC {

// Repository ID of an IDL type, e.g. "IDL:RTC/TimedOctetSeq:1.0" (published as
// "dataport.data_type").
template <typename T>
std::string dataTypeName() {
  CORBA::Any any;
  any <<= T();
  CORBA::TypeCode_var tc = any.type();
  return tc->id();
}

class InPortBase {
 public:
  InPortBase(const char* name, const std::string& dataType) : name_(name), dataType_(dataType) {}
  virtual ~InPortBase() = default;
  InPortBase(const InPortBase&) = delete;
  InPortBase& operator=(const InPortBase&) = delete;

  const std::string& name() const { return name_; }
  const std::string& dataType() const { return dataType_; }
  // Takes one sample in plain CDR from a connection (ORB request threads); `littleEndian` is the
  // byte order the connection asked for. False when the octets are not one sample of the port's
  // type.
  virtual bool putCdr(const CORBA::Octet* data, CORBA::ULong length, bool littleEndian) = 0;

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

  bool putCdr(const CORBA::Octet* data, CORBA::ULong length, bool littleEndian) override {
    T sample;
    if (!decodeCdr(data, length, littleEndian, sample)) return false;
    return receive(sample);
  }

  // Called with every sample that arrives (ORB request threads); stores it in the ring. A port
  // that must see every sample, not only the newest, overrides it.
  virtual bool receive(const T& sample) {
    write(sample);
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

  // Connections, keyed by connector id (set by the port's connect/disconnect). Removing one
  // stops its publisher without waiting for a delivery in progress.
  void addConnection(const std::string& connectorId, std::unique_ptr<Publisher> publisher);
  void removeConnection(const std::string& connectorId);
  size_t targetCount();
  // Waits (at most `seconds`) until every sample written so far has been delivered or dropped;
  // true when none is left.
  bool waitDelivered(double seconds);

 protected:
  // Hands an encoded sample to every connection, encoding it once per byte order in use. True
  // when every connection's last delivery went well (also with none connected).
  bool publish(const std::function<std::shared_ptr<const OpenRTM::CdrData>(bool)>& encode);

 private:
  std::string name_;
  std::string dataType_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Publisher>> connections_;
};

// The port does not own the bound variable; it must outlive the port.
template <typename T>
class OutPort : public OutPortBase {
 public:
  OutPort(const char* name, T& value, long length = 8)
      : OutPortBase(name, dataTypeName<T>()),
        value_(value),
        buffer_(length > 0 ? static_cast<size_t>(length) : 1) {}

  // Writes the bound variable: keeps a copy in the buffer and queues it for every connected
  // in-port; never waits for one. False when a connection's last delivery failed (the samples
  // keep being sent until the connection is given up).
  bool write() { return write(value_); }

  bool write(const T& sample) {
    {
      std::lock_guard<std::mutex> lock(bufferMutex_);
      buffer_.put(sample);
    }
    return publish([&sample](bool littleEndian) { return encodeCdr(sample, littleEndian); });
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
