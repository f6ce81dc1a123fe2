// Plain CDR of the samples that data ports carry: the octets of OpenRTM::InPortCdr::put, with no
// byte-order octet and alignment counted from the first octet.
#ifndef RTM_CDR_H
#define RTM_CDR_H

#include <omniORB4/CORBA.h>

#include <cstring>
#include <memory>
#include <new>

#include "idl/cdr_data_port.hh"

namespace RTC {

// `value` marshalled in the given byte order; padding octets are zero.
template <typename T>
std::shared_ptr<const OpenRTM::CdrData> encodeCdr(const T& value, bool littleEndian) {
  cdrMemoryStream stream(CORBA::ULong(64), CORBA::Boolean(1));
  stream.setByteSwapFlag(littleEndian);
  value >>= stream;
  auto out = std::make_shared<OpenRTM::CdrData>();
  out->length(stream.bufSize());
  if (stream.bufSize() > 0) std::memcpy(out->get_buffer(), stream.bufPtr(), stream.bufSize());
  return out;
}

// A stream over received octets whose length checks count in 64 bits. omniORB's own check
// multiplies a sequence's claimed length by its element size in 32 bits, so that a sequence of
// doubles claiming 0x20000001 elements passes it and is allocated (4 GiB) before the data is
// found missing; here a sequence may claim no more elements than the octets left can hold.
class ReceivedCdrStream : public cdrMemoryStream {
 public:
  ReceivedCdrStream(const CORBA::Octet* data, CORBA::ULong length)
      : cdrMemoryStream(const_cast<CORBA::Octet*>(data), length) {}

  CORBA::Boolean checkInputOverrun(CORBA::ULong itemSize, CORBA::ULong nItems,
                                   omni::alignment_t align = omni::ALIGN_1) override {
    if (!cdrMemoryStream::checkInputOverrun(itemSize, nItems, align)) return false;
    const omni::ptr_arith_t from = omni::align_to(inMkr(), align), end = inEnd();
    return from <= end && static_cast<unsigned long long>(itemSize) * nItems <= end - from;
  }
};

// Decodes `length` octets in the given byte order into `value`; true only when they hold exactly
// one value (every octet used). `value` is unspecified after a failure.
template <typename T>
bool decodeCdrExactly(const CORBA::Octet* data, CORBA::ULong length, bool littleEndian, T& value) {
  try {
    ReceivedCdrStream stream(data, length);
    stream.setByteSwapFlag(littleEndian);
    const CORBA::ULong start = stream.currentInputPtr();
    value <<= stream;
    return stream.currentInputPtr() - start == length;
  } catch (const CORBA::SystemException&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Decodes a sample that should be in `preferLittle` byte order. Some senders keep to
// little-endian whatever the connection asked for, so the other order is tried when the
// preferred one does not decode exactly (a sequence length read in the wrong order is almost
// never the one that uses up every octet).
template <typename T>
bool decodeCdr(const CORBA::Octet* data, CORBA::ULong length, bool preferLittle, T& value) {
  return decodeCdrExactly(data, length, preferLittle, value) ||
         decodeCdrExactly(data, length, !preferLittle, value);
}

}  // namespace RTC

#endif  // RTM_CDR_H
