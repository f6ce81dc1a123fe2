// ImageInfoServiceSVC_impl: the "ResImgInfo" servant. Tells clients of the "ResultImg" port the
// width, height and pixel format of the result image; each getter waits until the component has
// set its value (activation) and released it.
#ifndef COMPONENT_IMAGE_INFO_SERVICE_SVC_IMPL_H
#define COMPONENT_IMAGE_INFO_SERVICE_SVC_IMPL_H

#include <atomic>

#include "idl/image_info_service.hh"

class ImageInfoServiceSVC_impl : public virtual POA_ImageInfoService,
                                 public virtual PortableServer::RefCountServantBase {
 public:
  ImageInfoServiceSVC_impl() = default;

  // ORB request threads: wait while the value is pending (sleeping between looks), then answer.
  // After shutdown() they answer at once with what they hold.
  CORBA::Short getImageWidth() override;
  CORBA::Short getImageHeight() override;
  CORBA::Short getPixelFormat() override;

  // For the component (execution thread). Values are cut to 16 bits.
  void setImageWidth(int value) { width_ = static_cast<CORBA::Short>(value); }
  void setImageHeight(int value) { height_ = static_cast<CORBA::Short>(value); }
  void setPixelFormat(int value) { pixelFormat_ = static_cast<CORBA::Short>(value); }
  void setWidthPending() { widthPending_ = true; }
  void clearWidthPending() { widthPending_ = false; }
  void setHeightPending() { heightPending_ = true; }
  void clearHeightPending() { heightPending_ = false; }
  void setFormatPending() { formatPending_ = true; }
  void clearFormatPending() { formatPending_ = false; }
  void shutdown() { closed_ = true; }

 private:
  CORBA::Short waitFor(const std::atomic<bool>& pending, const std::atomic<CORBA::Short>& value);

  std::atomic<CORBA::Short> width_{0};
  std::atomic<CORBA::Short> height_{0};
  std::atomic<CORBA::Short> pixelFormat_{0};
  std::atomic<bool> widthPending_{true};
  std::atomic<bool> heightPending_{true};
  std::atomic<bool> formatPending_{true};
  std::atomic<bool> closed_{false};
};

#endif  // COMPONENT_IMAGE_INFO_SERVICE_SVC_IMPL_H
