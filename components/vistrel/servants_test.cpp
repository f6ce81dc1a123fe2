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

// Rows: what setModel answers, what it hands its listener and what it prints. A component that
// is not active, or a name too long to be a model's, is answered at once.
TEST(AcceptModelService, AnswersRefusesAndRaisesTheExactBytes) {
  const std::string huge(20u << 20, 'm');
  struct Case {
    const char* what;
    std::string name;
    bool busy, closed, listenerResult;
    CORBA::Long result;
    bool raised;
    std::string out;
  };
  const std::string called = "AcceptModelServiceSVC_impl::setModel() is called.:";
  const std::string inactive =
      "AcceptModelServiceSVC_impl::setModel(): the component is not active: the object model is "
      "not updated.\n";
  const Case cases[] = {
      {"the exact bytes, NUL included", std::string("bo\0x", 4), false, false, true, 0, true,
       called + std::string("bo\0x", 4) + "\n"},
      {"the listener gave the model up", "nosuch", false, false, false, 1, true,
       called + "nosuch\n"},
      {"inactive: answered at once", "box", true, false, true, 1, false,
       called + "box\n" + inactive},
      {"shut down", "box", false, true, true, 1, false, called + "box\n" + inactive},
      {"a name over 255 bytes is refused and not echoed", std::string(256, 'n'), false, false, true,
       1, false,
       "AcceptModelServiceSVC_impl::setModel(): a model name of 256 bytes is refused (at most "
       "255)\n"},
      {"a 20 MB name", huge, false, false, true, 1, false,
       "AcceptModelServiceSVC_impl::setModel(): a model name of 20971520 bytes is refused (at "
       "most 255)\n"},
      {"255 bytes are taken", std::string(255, 'n'), false, false, true, 0, true,
       called + std::string(255, 'n') + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AcceptModelServiceSVC_impl servant;
    Recorder recorder;
    recorder.result = c.listenerResult;
    servant.addListener(&recorder);
    if (!c.busy) servant.clearBusy();
    if (c.closed) servant.shutdown();
    testing::internal::CaptureStdout();
    auto call = std::async(std::launch::async, [&] { return servant.setModel(octets(c.name)); });
    const bool answered = call.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!answered) servant.shutdown();  // a caller held while busy: release it, then fail
    const CORBA::Long result = call.get();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(answered);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(out, c.out);
    ASSERT_EQ(recorder.names.size(), c.raised ? 1u : 0u);
    if (c.raised) {
      EXPECT_EQ(recorder.names[0], c.name);
    }
  }
  // An empty sequence is refused by its bounds before anything is printed.
  AcceptModelServiceSVC_impl servant;
  servant.clearBusy();
  EXPECT_THROW(servant.setModel(octets("")), CORBA::BAD_PARAM);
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
