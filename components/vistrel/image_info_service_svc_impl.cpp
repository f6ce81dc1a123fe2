#include "components/vistrel/image_info_service_svc_impl.h"

#include <chrono>
#include <thread>

CORBA::Short ImageInfoServiceSVC_impl::waitFor(const std::atomic<bool>& pending,
                                               const std::atomic<CORBA::Short>& value) {
  while (pending && !closed_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return value;
}

CORBA::Short ImageInfoServiceSVC_impl::getImageWidth() { return waitFor(widthPending_, width_); }

CORBA::Short ImageInfoServiceSVC_impl::getImageHeight() { return waitFor(heightPending_, height_); }

CORBA::Short ImageInfoServiceSVC_impl::getPixelFormat() {
  return waitFor(formatPending_, pixelFormat_);
}
