// Plain CDR of the samples that data ports carry: the octets of OpenRTM::InPortCdr::put, with no
// byte-order octet and alignment counted from the first octet.
#ifndef RTM_CDR_H
#define RTM_CDR_H

#include <omniORB4/CORBA.h>

#include <cstring>
#include <memory>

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

// Decodes `length` octets in the given byte order into `value`; true only when they hold exactly
// one value (every octet used). `value` is unspecified after a failure.
template <typename T>
bool decodeCdrExactly(const CORBA::Octet* data, CORBA::ULong length, bool littleEndian, T& value) {
  try {
    cdrMemoryStream stream(const_cast<CORBA::Octet*>(data), length);
    stream.setByteSwapFlag(littleEndian);
    const CORBA::ULong start = stream.currentInputPtr();
    value <<= stream;
    return stream.currentInputPtr() - start == length;
  } catch (const CORBA::SystemException&) {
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
