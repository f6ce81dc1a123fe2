/*
 * Keeps the result image's format in one mutex-guarded record: the execution thread fills it with
 * setFormat and gates it with ready and notReady, and each ORB getter reads a copy through answer.
 */
#include "components/vistrel/image_info_service_svc_impl.h"

ImageInfoServiceSVC_impl::Format ImageInfoServiceSVC_impl::answer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ready_ ? format_ : Format();
}

CORBA::Short ImageInfoServiceSVC_impl::getImageWidth() { return answer().width; }

CORBA::Short ImageInfoServiceSVC_impl::getImageHeight() { return answer().height; }

CORBA::Short ImageInfoServiceSVC_impl::getPixelFormat() { return answer().pixelFormat; }

// notReady does not clear these fields, so a later ready() answers the last values set here.
void ImageInfoServiceSVC_impl::setFormat(int width, int height, int pixelFormat) {
  std::lock_guard<std::mutex> lock(mutex_);
  format_.width = static_cast<CORBA::Short>(width);
  format_.height = static_cast<CORBA::Short>(height);
  format_.pixelFormat = static_cast<CORBA::Short>(pixelFormat);
}

void ImageInfoServiceSVC_impl::ready() {
  std::lock_guard<std::mutex> lock(mutex_);
  ready_ = true;
}

void ImageInfoServiceSVC_impl::notReady() {
  std::lock_guard<std::mutex> lock(mutex_);
  ready_ = false;
}
