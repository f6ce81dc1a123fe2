// The two servants called directly, as an ORB request thread would.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "components/vistrel/accept_model_service_svc_impl.h"
#include "components/vistrel/image_info_service_svc_impl.h"

namespace {

struct Recorder : EventListener<std::string> {
  bool invokeEvent(const std::string& value) override {
    names.push_back(value);
    return result;
  }
  std::vector<std::string> names;
  bool result = true;
};

AcceptModelService::OctetSeq octets(const std::string& s) {
  AcceptModelService::OctetSeq seq;
  seq.length(static_cast<CORBA::ULong>(s.size()));
  for (size_t i = 0; i < s.size(); ++i) seq[static_cast<CORBA::ULong>(i)] = s[i];
  return seq;
}

TEST(AcceptModelService, WaitsWhileBusyThenRaisesTheExactBytes) {
  AcceptModelServiceSVC_impl servant;
  Recorder recorder;
  servant.addListener(&recorder);
  EXPECT_TRUE(servant.isBusy());
  testing::internal::CaptureStdout();
  auto call = std::async(std::launch::async,
                         [&] { return servant.setModel(octets(std::string("bo\0x", 4))); });
  EXPECT_EQ(call.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  servant.clearBusy();
  EXPECT_EQ(call.get(), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(recorder.names.size(), 1u);
  EXPECT_EQ(recorder.names[0], std::string("bo\0x", 4));
  EXPECT_EQ(out, std::string("AcceptModelServiceSVC_impl::setModel() is called.:bo\0x\n", 55));
}

TEST(AcceptModelService, RefusalsAndFailures) {
  AcceptModelServiceSVC_impl servant;
  Recorder recorder;
  servant.addListener(&recorder);
  servant.clearBusy();
  EXPECT_THROW(servant.setModel(octets("")), CORBA::BAD_PARAM);
  EXPECT_TRUE(recorder.names.empty());

  recorder.result = false;  // the listener gave the model up
  testing::internal::CaptureStdout();
  EXPECT_EQ(servant.setModel(octets("nosuch")), 1);
  testing::internal::GetCapturedStdout();

  // A caller waiting for a component that goes away is released.
  servant.setBusy();
  auto call = std::async(std::launch::async, [&] { return servant.setModel(octets("box")); });
  servant.shutdown();
  EXPECT_EQ(call.get(), 1);
  EXPECT_EQ(recorder.names.size(), 1u);
}

TEST(ImageInfoService, GettersWaitUntilReleasedAndAnswer16Bits) {
  ImageInfoServiceSVC_impl servant;
  servant.setImageWidth(40000);  // does not fit a short
  servant.setImageHeight(480);
  servant.setPixelFormat(3);
  auto width = std::async(std::launch::async, [&] { return servant.getImageWidth(); });
  EXPECT_EQ(width.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  servant.clearWidthPending();
  EXPECT_EQ(width.get(), static_cast<CORBA::Short>(40000 - 65536));

  auto height = std::async(std::launch::async, [&] { return servant.getImageHeight(); });
  EXPECT_EQ(height.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  servant.clearHeightPending();
  servant.clearFormatPending();
  EXPECT_EQ(height.get(), 480);
  EXPECT_EQ(servant.getPixelFormat(), 3);

  servant.setFormatPending();
  auto format = std::async(std::launch::async, [&] { return servant.getPixelFormat(); });
  servant.shutdown();
  EXPECT_EQ(format.get(), 3);
}

}  // namespace
