// Data ports: RTC::InPort<T> keeps the samples pushed to it in a ring buffer and hands out the
// newest; RTC::OutPort<T> sends each written sample to every connected in-port.
// T is one of the data types of idl/rtc_types.idl (RTC::TimedOctetSeq, RTC::TimedDoubleSeq, ...),
// idl/rtc_image_pose_types.idl, idl/img_types.idl or idl/vistrel_types.idl.
// On the wire a sample is its plain CDR (rtm/cdr.h) in the byte order its connection asked for.
#ifndef RTM_DATA_PORT_H
#define RTM_DATA_PORT_H

#include <atomic>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "idl/img_types.hh"
#include "idl/rtc_image_pose_types.hh"
#include "idl/rtc_types.hh"
#include "idl/vistrel_types.hh"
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

// Large samples come and go on several threads, and the allocator keeps what they leave in its
// per-thread arenas: after a burst has been let go of, the free pages go back to the system.
void releaseFreeMemory();

// Blocks from 256 KiB up are mapped on their own and returned to the system when freed, so that
// a long-running process's resident memory follows what it holds. Called by Manager::init.
void keepLargeBlocksOutOfTheHeap();

// Bytes a sample holds, for the in-ports' byte budget: the payload of the sequence types and of
// the images (their pixels, strings and coefficients on top of the record), the size of the
// record for any other type.
inline size_t sampleBytes(const TimedOctetSeq& s) { return s.data.length(); }
inline size_t sampleBytes(const TimedDoubleSeq& s) { return s.data.length() * sizeof(double); }
inline size_t sampleBytes(const CameraImage& s) {
  return sizeof(CameraImage) + s.pixels.length() + std::strlen(s.format.in());
}
inline size_t sampleBytes(const Img::TimedCameraImage& s) {
  return sizeof(Img::TimedCameraImage) + s.data.image.raw_data.length() +
         s.data.intrinsic.distortion_coefficient.length() * sizeof(double);
}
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
  // Takes one sample in plain CDR from a connection (ORB request threads); `littleEndian` is the
  // byte order the connection asked for. PORT_ERROR when the octets are not one sample of the
  // port's type, BUFFER_FULL when the sample is larger than the whole byte budget.
  virtual OpenRTM::PortStatus putCdr(const CORBA::Octet* data, CORBA::ULong length,
                                     bool littleEndian) = 0;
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

  OpenRTM::PortStatus putCdr(const CORBA::Octet* data, CORBA::ULong length,
                             bool littleEndian) override {
    T sample;
    if (!decodeCdr(data, length, littleEndian, sample)) return OpenRTM::PORT_ERROR;
    return receive(sample) ? OpenRTM::PORT_OK : OpenRTM::BUFFER_FULL;
  }

  // Called with every sample that arrives (ORB request threads); stores it in the ring (false
  // when the byte budget refused it). A port that must see every sample, not only the newest,
  // overrides it.
  virtual bool receive(const T& sample) { return write(sample); }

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

  // Connections, keyed by connector id (set by the port's connect/disconnect). A known id is
  // refused (false; the publisher is stopped). Removing one stops its publisher without waiting
  // for a delivery in progress.
  bool addConnection(const std::string& connectorId, std::unique_ptr<Publisher> publisher);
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
  // keep being sent until the connection is given up) or a connection's full buffer refused the
  // sample (buffer.write.full_policy do_nothing).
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
