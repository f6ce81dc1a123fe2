// The two servants called directly, as an ORB request thread would.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "components/vistrel/accept_model_service_svc_impl.h"
#include "components/vistrel/image_info_service_svc_impl.h"

namespace {

AcceptModelService::OctetSeq octets(const std::string& s) {
  AcceptModelService::OctetSeq seq;
  seq.length(static_cast<CORBA::ULong>(s.size()));
  for (size_t i = 0; i < s.size(); ++i) seq[static_cast<CORBA::ULong>(i)] = s[i];
  return seq;
}

// The execution thread's stand-in: serves the queue, answering each request with `done` (and
// `reason` when it failed), and records the names it served.
class Server {
 public:
  Server(ModelRequests& requests, bool done, std::string reason) : requests_(requests) {
    thread_ = std::thread([this, done, reason] {
      while (!stop_) {
        std::string name;
        if (requests_.serving(&name)) {
          names.push_back(name);
          requests_.finish(done, done ? "" : reason);
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    });
  }
  ~Server() {
    stop_ = true;
    thread_.join();
  }
  std::vector<std::string> names;  // read after the call has returned

 private:
  ModelRequests& requests_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Rows: what setModel answers, what it queues, what it prints and what it reports refused. A
// component that is not active, or a name too long to be a model's, is answered at once; so is
// a request the component carries out there and then.
TEST(AcceptModelService, AnswersRefusesAndQueuesTheExactBytes) {
  const std::string huge(20u << 20, 'm');
  struct Case {
    const char* what;
    std::string name;
    bool open, atOnce;
    bool server, loads;  // a server answers the queue; the model it serves loads
    CORBA::Long result;
    std::string out, refused;
  };
  const std::string called = "AcceptModelServiceSVC_impl::setModel() is called.:";
  const std::string inactive =
      "AcceptModelServiceSVC_impl::setModel(): the component is not active: the object model is "
      "not updated.\n";
  const Case cases[] = {
      {"the exact bytes, NUL included", std::string("bo\0x", 4), true, false, true, true, 0,
       called + std::string("bo\0x", 4) + "\n", ""},
      {"the model did not load", "nosuch", true, false, true, false, 1, called + "nosuch\n",
       "nosuch: the model did not load"},
      {"carried out at once", "box", true, true, true, true, 0, called + "box\n", ""},
      {"inactive or going away: answered at once", "box", false, false, true, true, 1,
       called + "box\n" + inactive, "box: the component is not active"},
      {"a name over 255 bytes is refused and not echoed", std::string(256, 'n'), true, false, true,
       true, 1,
       "AcceptModelServiceSVC_impl::setModel(): a model name of 256 bytes is refused (at most "
       "255)\n",
       std::string(256, 'n') + ": a model name of 256 bytes is refused (at most 255)"},
      {"a 20 MB name", huge, true, false, true, true, 1,
       "AcceptModelServiceSVC_impl::setModel(): a model name of 20971520 bytes is refused (at "
       "most 255)\n",
       std::string(1024, 'm') + ": a model name of 20971520 bytes is refused (at most 255)"},
      {"255 bytes are taken", std::string(255, 'n'), true, false, true, true, 0,
       called + std::string(255, 'n') + "\n", ""},
      {"nobody serves it in time", "box2", true, false, false, false, 1,
       called + "box2\n[Vistrel::invokeEvent] the model request was not served within 0 s: given "
                "up.\n",
       "box2: the request was not served within 0 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModelRequests requests;
    if (c.open) requests.open();
    AcceptModelServiceSVC_impl servant(requests);
    std::string refused, doneAtOnce;
    servant.handling.atOnce = [&](const std::string&) { return c.atOnce; };
    servant.handling.doneAtOnce = [&](const std::string& name) { doneAtOnce = name; };
    servant.handling.onRefused = [&](const std::string& name, const std::string& why) {
      refused = name + ": " + why;
    };
    if (!c.server) servant.handling.timeout = [] { return std::chrono::milliseconds(50); };
    std::vector<std::string> served;
    testing::internal::CaptureStdout();
    {
      std::unique_ptr<Server> server;
      if (c.server) server = std::make_unique<Server>(requests, c.loads, "the model did not load");
      auto call = std::async(std::launch::async, [&] { return servant.setModel(octets(c.name)); });
      const CORBA::Long result = call.get();
      if (server) served = server->names;
      server.reset();
      EXPECT_EQ(result, c.result);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(refused, c.refused);
    EXPECT_EQ(doneAtOnce, c.atOnce ? c.name : "");
    // What reached the queue's server: exactly the name's bytes, once.
    const bool queued = c.open && !c.atOnce && c.server && c.name.size() <= 255;
    EXPECT_EQ(served, queued ? std::vector<std::string>{c.name} : std::vector<std::string>{});
    EXPECT_EQ(requests.pending(), 0u);  // nothing left queued
    requests.close();
  }
  // An empty sequence is refused by its bounds before anything is printed.
  ModelRequests requests;
  requests.open();
  AcceptModelServiceSVC_impl servant(requests);
  EXPECT_THROW(servant.setModel(octets("")), CORBA::BAD_PARAM);
}

// The format is answered while the component is active and 0 (no size, PIXEL_UNKNOWN) while it
// is not, at once either way.
TEST(ImageInfoService, TheFormatWhileReadyAndZeroOtherwiseAt16Bits) {
  ImageInfoServiceSVC_impl servant;
  const auto answers = [&] {
    return std::vector<int>{servant.getImageWidth(), servant.getImageHeight(),
                            servant.getPixelFormat()};
  };
  EXPECT_EQ(answers(), (std::vector<int>{0, 0, 0}));
  servant.setFormat(40000, 480, 3);  // 40000 does not fit a short
  EXPECT_EQ(answers(), (std::vector<int>{0, 0, 0}));
  servant.ready();
  EXPECT_EQ(answers(), (std::vector<int>{40000 - 65536, 480, 3}));
  servant.notReady();
  EXPECT_EQ(answers(), (std::vector<int>{0, 0, 0}));
}

}  // namespace
