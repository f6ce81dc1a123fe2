// ImageInfoServiceSVC_impl: the "ResImgInfo" servant. Tells clients of the "ResultImg" port the
// width, height and pixel format of the result image while the component is active; while it is
// not, no result image is made and each getter answers 0 ("not ready": no size, PIXEL_UNKNOWN).
// The getters never wait, so no number of callers can hold the ORB's request threads.
#ifndef COMPONENT_IMAGE_INFO_SERVICE_SVC_IMPL_H
#define COMPONENT_IMAGE_INFO_SERVICE_SVC_IMPL_H

#include <mutex>

#include "idl/image_info_service.hh"

class ImageInfoServiceSVC_impl : public virtual POA_ImageInfoService,
                                 public virtual PortableServer::RefCountServantBase {
 public:
  ImageInfoServiceSVC_impl() = default;

  // ORB request threads: the value while ready, 0 otherwise; at once.
  CORBA::Short getImageWidth() override;
  CORBA::Short getImageHeight() override;
  CORBA::Short getPixelFormat() override;

  // For the component (execution thread). The result image's format, answered from ready() on;
  // values are cut to 16 bits.
  void setFormat(int width, int height, int pixelFormat);
  // Answer the format (activation) / answer "not ready" (deactivation, shut-down).
  void ready();
  void notReady();

 private:
  struct Format {
    CORBA::Short width = 0, height = 0, pixelFormat = 0;
  };
  Format answer() const;

  mutable std::mutex mutex_;
  Format format_;
  bool ready_ = false;
};

#endif  // COMPONENT_IMAGE_INFO_SERVICE_SVC_IMPL_H
