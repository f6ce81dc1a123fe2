// How an out-port connection delivers, through the connector properties a tool or a peer sends:
// the subscription types and their aliases, the push policies and the connection's buffer, the
// push rates taken, an idle periodic connection, and failed deliveries (a subscriber that is
// busy keeps its connection, one that is gone loses it).
#include "rtm/publisher.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "rtm/test_fixture.h"

namespace rtmtest {
namespace {

using namespace RTC;

// A sink that keeps the first value of each sample it is given. While the gate is closed a put
// waits there; the first `failures` puts raise the exceptions listed instead.
class RecordingSink : public virtual POA_OpenRTM::InPortCdr {
 public:
  OpenRTM::PortStatus put(const OpenRTM::CdrData& data) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++calls_;
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --waiting_;
    if (!failures.empty()) {
      const char kind = failures.front();
      failures.erase(failures.begin());
      if (kind == 'T') throw CORBA::TIMEOUT(0, CORBA::COMPLETED_MAYBE);
      throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
    }
    TimedDoubleSeq s;
    if (decodeCdr(data.get_buffer(), data.length(), true, s) && s.data.length() > 0)
      values_.push_back(static_cast<int>(s.data[0]));
    changed_.notify_all();
    return OpenRTM::PORT_OK;
  }

  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool held() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return waiting_ > 0; });
  }
  bool calledTimes(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return calls_ >= n; });
  }
  std::vector<int> values() {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_;
  }

  std::string failures;  // 'T' TIMEOUT, 'X' TRANSIENT, in order; set before use

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int waiting_ = 0;
  int calls_ = 0;
  std::vector<int> values_;
};

// The in-port side of a peer: it publishes the sink and keeps nothing.
class SinkPort : public virtual POA_RTC::PortService {
 public:
  explicit SinkPort(const std::string& ior) : ior_(ior) {}
  PortProfile* get_port_profile() override { return new PortProfile; }
  ConnectorProfileList* get_connector_profiles() override { return new ConnectorProfileList; }
  ConnectorProfile* get_connector_profile(const char*) override { return new ConnectorProfile; }
  ReturnCode_t connect(ConnectorProfile&) override { return RTC_ERROR; }
  ReturnCode_t disconnect(const char*) override { return RTC_ERROR; }
  ReturnCode_t disconnect_all() override { return RTC_ERROR; }
  ReturnCode_t notify_connect(ConnectorProfile& cp) override {
    setProperty(cp.properties, kInportIorKey, ior_);
    return RTC_OK;
  }
  ReturnCode_t notify_disconnect(const char*) override { return RTC_OK; }

 private:
  std::string ior_;
};

// An out-port of a test component feeding a recording sink through a peer's port.
class Feed {
 public:
  Feed() : component_(create()) {
    PortableServer::POA_var poa = Manager::instance().getPOA();
    sinkId_ = poa->activate_object(&sink);
    CORBA::Object_var sinkObj = poa->id_to_reference(sinkId_);
    CORBA::ORB_var orb = Manager::instance().getORB();
    CORBA::String_var ior = orb->object_to_string(sinkObj);
    port_ = std::make_unique<SinkPort>(ior.in());
    portId_ = poa->activate_object(port_.get());
    CORBA::Object_var portObj = poa->id_to_reference(portId_);
    peer_ = PortService::_narrow(portObj);
    RTObject_var ref = component_->getObjRef();
    out_ = portOf(ref, "out");
  }
  ~Feed() {
    sink.open();
    out_->disconnect_all();
    PortableServer::POA_var poa = Manager::instance().getPOA();
    poa->deactivate_object(portId_);
    poa->deactivate_object(sinkId_);
    exitAndWait(component_);
  }
  ReturnCode_t connect(const std::vector<std::pair<std::string, std::string>>& properties) {
    return connectPorts(out_, peer_, nullptr, properties);
  }
  void write(int v) { component_->outPort.write(sample(v)); }
  bool delivered() { return component_->outPort.waitDelivered(30); }
  size_t connections() {
    ConnectorProfileList_var list = out_->get_connector_profiles();
    return list->length();
  }
  size_t targets() { return component_->outPort.targetCount(); }
  void disconnectAll() { out_->disconnect_all(); }

  RecordingSink sink;

 private:
  TestComponent* component_;
  PortableServer::ObjectId_var sinkId_, portId_;
  std::unique_ptr<SinkPort> port_;
  PortService_var peer_, out_;
};

// Rows: connector properties; sample 0 is written and held at the sink, samples 1..9 are
// written meanwhile, then the sink lets go. What reaches it follows the subscription type, the
// push policy and the connection's buffer (8 samples unless given; the oldest is overwritten
// unless do_nothing says otherwise).
TEST(PublisherTest, PushPoliciesAndBuffersDecideWhatIsSent) {
  const char* const kSub = "dataport.subscription_type";
  const char* const kPolicy = "dataport.publisher.push_policy";
  const char* const kSkip = "dataport.publisher.skip_count";
  const char* const kLength = "dataport.buffer.length";
  const char* const kFull = "dataport.buffer.write.full_policy";
  const char* const kRate = "dataport.publisher.push_rate";
  struct Case {
    std::vector<std::pair<std::string, std::string>> properties;
    std::vector<int> sent;
  };
  const Case cases[] = {
      {{{kSub, "flush"}}, {0, 6, 7, 8, 9}},
      {{{kSub, "block"}}, {0, 6, 7, 8, 9}},
      {{{kSub, "new"}}, {0, 9}},
      {{{kSub, "nonblock"}}, {0, 9}},
      {{{kSub, "new"}, {kPolicy, "all"}}, {0, 2, 3, 4, 5, 6, 7, 8, 9}},
      {{{kSub, "new"}, {kPolicy, "fifo"}}, {0, 2, 3, 4, 5, 6, 7, 8, 9}},
      {{{kSub, "new"}, {kPolicy, "skip"}, {kSkip, "1"}}, {0, 3, 5, 7, 9}},
      {{{kSub, "new"}, {kPolicy, "all"}, {kLength, "4"}}, {0, 6, 7, 8, 9}},
      {{{kSub, "new"}, {kPolicy, "all"}, {kLength, "4"}, {kFull, "do_nothing"}}, {0, 1, 2, 3, 4}},
      {{{kSub, "new"}, {kPolicy, "all"}, {"dataport.outport.buffer.length", "2"}, {kLength, "6"}},
       {0, 8, 9}},
      {{{kSub, "new"}, {kPolicy, "no_such_policy"}}, {0, 9}},
      {{{kSub, "periodic"}, {kRate, "50"}}, {0, 9}},
      {{{kSub, "periodic"}, {kRate, "50"}, {kPolicy, "all"}}, {0, 2, 3, 4, 5, 6, 7, 8, 9}},
      {{{kSub, "periodic"}, {kRate, "50"}, {kPolicy, "fifo"}}, {0, 2, 3, 4, 5, 6, 7, 8, 9}},
      {{{kSub, "periodic"}, {"dataport.push_rate", "50"}, {kPolicy, "skip"}, {kSkip, "2"}},
       {0, 4, 7}},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const auto& p : c.properties) what += p.first + "=" + p.second + " ";
    SCOPED_TRACE(what);
    Feed feed;
    if (feed.connect(c.properties) != RTC_OK) {
      ADD_FAILURE() << "refused";
      continue;
    }
    feed.sink.close();
    feed.write(0);
    ASSERT_TRUE(feed.sink.held());
    for (int i = 1; i <= 9; ++i) feed.write(i);
    feed.sink.open();
    EXPECT_TRUE(feed.delivered());
    EXPECT_EQ(feed.sink.values(), c.sent);
  }
}

// An in-port takes every subscription type of the standard, aliases included.
TEST(PublisherTest, InPortsTakeTheStandardSubscriptionTypes) {
  TestComponent* a = create();
  TestComponent* b = create();
  ASSERT_TRUE(a && b);
  RTObject_var ra = a->getObjRef(), rb = b->getObjRef();
  PortService_var out = portOf(ra, "out"), in = portOf(rb, "in");
  int round = 0;
  for (const char* type : {"flush", "block", "new", "nonblock", "periodic"}) {
    SCOPED_TRACE(type);
    // The in-port alone, as a peer's out-port would hand it the profile.
    ConnectorProfile cp;
    cp.name = "alone";
    cp.connector_id = (std::string("in-") + type).c_str();
    cp.ports.length(1);
    cp.ports[0] = PortService::_duplicate(in);
    setProperty(cp.properties, kSubscriptionTypeKey, type);
    EXPECT_EQ(in->notify_connect(cp), RTC_OK);
    EXPECT_EQ(in->disconnect(cp.connector_id), RTC_OK);
    // And from our own out-port, with a sample through.
    std::string id;
    ASSERT_EQ(connectPorts(out, in, &id, {{kSubscriptionTypeKey, type}}), RTC_OK);
    ++round;
    ASSERT_TRUE(waitFor(
        [&] {
          a->outPort.write(sample(round));
          if (b->inPort.isNew()) b->inPort.read();
          return b->inSample.data.length() == 1 && b->inSample.data[0] == round;
        },
        30));
    EXPECT_EQ(out->disconnect(id.c_str()), RTC_OK);
  }
  exitAndWait(a);
  exitAndWait(b);
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         1e-6 * (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Push rates: a documented range is taken, anything else refused; a periodic connection with
// nothing to send sleeps (twenty of them at the highest rate cost no measurable processor time).
TEST(PublisherTest, PushRatesOutsideTheRangeAreRefusedAndIdleConnectionsSleep) {
  const struct {
    const char* rate;
    ReturnCode_t result;
  } cases[] = {
      {"1e-11", BAD_PARAMETER},  {"0", BAD_PARAMETER},      {"-3", BAD_PARAMETER},
      {"999999", BAD_PARAMETER}, {"1000.5", BAD_PARAMETER}, {"fast", BAD_PARAMETER},
      {"inf", BAD_PARAMETER},    {"0.001", RTC_OK},         {"1000", RTC_OK},
  };
  Feed feed;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(feed.connect({{kSubscriptionTypeKey, "periodic"},
                            {"dataport.publisher.push_rate", c.rate},
                            {"dataport.allow_dup_connection", "YES"}}),
              c.result);
  }
  EXPECT_EQ(feed.connections(), 2u);
  feed.disconnectAll();
  // What this process spends in a second without them, and with them.
  auto spentInASecond = [] {
    const double before = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return cpuSeconds() - before;
  };
  const double without = spentInASecond();
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(feed.connect({{kSubscriptionTypeKey, "periodic"},
                            {"dataport.publisher.push_rate", "1000"},
                            {"dataport.allow_dup_connection", "YES"}}),
              RTC_OK);
  }
  const double with = spentInASecond();
  EXPECT_LT(with - without, 0.025) << "processor seconds in one second: " << without
                                   << " without the connections, " << with << " with them";
  feed.write(5);
  EXPECT_TRUE(feed.delivered());
  EXPECT_EQ(feed.sink.values().size(), 20u);
}

// Rows: how the first deliveries of a connection fail ('T' timed out, 'X' raised TRANSIENT).
// Time-outs say the subscriber is busy: they never end the connection. Three raised deliveries
// without a good one between them do.
TEST(PublisherTest, BusySubscribersKeepTheirConnectionGoneOnesLoseIt) {
  const struct {
    const char* failures;
    bool kept;
  } cases[] = {
      {"TTTTTT", true},
      {"XXT", true},
      {"XXX", false},
      {"TXTXTX", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    Feed feed;
    feed.sink.failures = c.failures;
    ASSERT_EQ(feed.connect({{kSubscriptionTypeKey, "flush"}}), RTC_OK);
    const int n = static_cast<int>(std::string(c.failures).size());
    testing::internal::CaptureStderr();
    for (int i = 0; i < n; ++i) {
      feed.write(i);
      ASSERT_TRUE(feed.sink.calledTimes(i + 1));
    }
    feed.write(n);
    feed.delivered();
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.kept) {
      EXPECT_TRUE(waitFor([&] { return !feed.sink.values().empty(); }, 30));
      EXPECT_EQ(feed.sink.values().back(), n);
      EXPECT_EQ(feed.connections(), 1u);
      EXPECT_EQ(feed.targets(), 1u);
    } else {
      EXPECT_TRUE(waitFor([&] { return feed.targets() == 0 && feed.connections() == 0; }, 30));
      EXPECT_NE(err.find("dropped: 3 deliveries in a row failed (TRANSIENT)"), std::string::npos)
          << err;
    }
  }
}

}  // namespace
}  // namespace rtmtest
