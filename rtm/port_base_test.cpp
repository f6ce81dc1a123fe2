#include "rtm/port_base.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "rtm/test_fixture.h"

namespace rtmtest {
namespace {

using namespace RTC;

TEST(PortBaseTest, DataFlowsOutToInWithNewestSampleRule) {
  TestComponent* src = create();
  TestComponent* dst = create();
  ASSERT_TRUE(src && dst);
  RTObject_var s = src->getObjRef(), d = dst->getObjRef();
  PortService_var out = portOf(s, "out"), in = portOf(d, "in");
  std::string id;
  ASSERT_EQ(connectPorts(out, in, &id), RTC_OK);
  EXPECT_FALSE(id.empty());

  // Both ends hold the same connector; the in-port published its sink.
  ConnectorProfileList_var outProfiles = out->get_connector_profiles();
  ConnectorProfileList_var inProfiles = in->get_connector_profiles();
  ASSERT_EQ(outProfiles->length(), 1u);
  ASSERT_EQ(inProfiles->length(), 1u);
  EXPECT_STREQ(outProfiles[0].connector_id, inProfiles[0].connector_id);
  EXPECT_EQ(findProperty(outProfiles[0].properties, "dataport.data_type"), "TimedDoubleSeq");

  for (int i = 0; i < 100; ++i) EXPECT_TRUE(src->outPort.write(sample(i)));
  EXPECT_EQ(dst->inPort.unreadCount(), 64u);
  ASSERT_TRUE(dst->inPort.read());
  EXPECT_EQ(dst->inSample.data[0], 99);
  EXPECT_EQ(dst->inSample.tm.sec, 99u);
  EXPECT_EQ(dst->inSample.tm.nsec, 7u);
  EXPECT_EQ(src->outPort.bufferedCount(), 8u);

  ASSERT_EQ(in->disconnect(id.c_str()), RTC_OK);
  EXPECT_EQ(src->outPort.targetCount(), 0u);
  EXPECT_TRUE(src->outPort.write(sample(200)));
  EXPECT_FALSE(dst->inPort.isNew());
  EXPECT_EQ(out->disconnect(id.c_str()), BAD_PARAMETER);  // already gone on both ends
  exitAndWait(src);
  exitAndWait(dst);
}

TEST(PortBaseTest, RefusesPortsThatDoNotFit) {
  TestComponent* a = create();
  TestComponent* b = create();
  ASSERT_TRUE(a && b);
  RTObject_var ra = a->getObjRef(), rb = b->getObjRef();
  struct Case {
    const char* from;
    const char* to;
  } cases[] = {{"out", "img"}, {"in", "in"}, {"out", "out"}, {"Model", "in"}, {"imgOut", "Model"}};
  for (const auto& c : cases) {
    PortService_var p = portOf(ra, c.from), q = portOf(rb, c.to);
    EXPECT_EQ(connectPorts(p, q), BAD_PARAMETER) << c.from << " -> " << c.to;
    ConnectorProfileList_var list = p->get_connector_profiles();
    EXPECT_EQ(list->length(), 0u);
  }
  exitAndWait(a);
  exitAndWait(b);
}

TEST(PortBaseTest, StandalonePortLeavesThePoaBeforeItIsDestroyed) {
  TimedDoubleSeq value;
  InPort<TimedDoubleSeq> in("in", value);
  DataInPort port("standalone", in);
  PortableServer::POA_var poa = Manager::instance().getPOA();
  port.activate(poa);
  EXPECT_EQ(port._refcount_value(), 2u);  // the POA's reference
  PortService_var ref = port.getPortRef();
  PortProfile_var prof = ref->get_port_profile();
  EXPECT_STREQ(prof->name, "standalone");
  EXPECT_EQ(prof->kind, DATA_IN_PORT);
  port.deactivate();
  EXPECT_EQ(port._refcount_value(), 1u);
  EXPECT_THROW(ref->get_port_profile(), CORBA::OBJECT_NOT_EXIST);
}

}  // namespace
}  // namespace rtmtest
