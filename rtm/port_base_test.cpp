/*
 * Tests that drive fixture components through their CORBA port references. They connect an
 * out-port to an in-port, check the connector keys both ends end up with, move samples, and check
 * that a disconnect reaches both ends. Other tests check port profiles, that refused connections
 * leave nothing behind, and that a standalone port leaves the POA cleanly. The last test activates
 * a hand-written in-port servant and a capturing sink on the manager's POA, connects a component's
 * out-port to them, and compares the octets the sink receives with a stored capture. Each test
 * creates components with create() and ends them with exitAndWait().
 */
#include "rtm/port_base.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "rtm/test_fixture.h"

namespace rtmtest {
namespace {

using namespace RTC;

// Keys come back in list order, so comparing the result with a vector checks the order as well as
// the set of keys.
std::vector<std::string> keysOf(const NVList& properties) {
  std::vector<std::string> keys;
  for (CORBA::ULong i = 0; i < properties.length(); ++i) keys.emplace_back(properties[i].name.in());
  return keys;
}

// Counts the connectors the port holds right now; the _var frees the returned list when it goes
// out of scope.
size_t connectionsOf(PortService_ptr port) {
  ConnectorProfileList_var list = port->get_connector_profiles();
  return list->length();
}

TEST(PortBaseTest, DataFlowsOutToInWithNewestSampleRule) {
  TestComponent* src = create();
  TestComponent* dst = create();
  ASSERT_TRUE(src && dst);
  RTObject_var s = src->getObjRef(), d = dst->getObjRef();
  PortService_var out = portOf(s, "out"), in = portOf(d, "in");
  std::string id;
  ASSERT_EQ(connectPorts(out, in, &id, {{"dataport.subscription_type", "flush"}}), RTC_OK);
  // A version-4 UUID in 8-4-4-4-12 text form has its version digit at index 14.
  EXPECT_EQ(id.size(), 36u);  // a UUID
  EXPECT_EQ(id[14], '4');

  // Both ends hold the same connector, with the keys each side added.
  ConnectorProfileList_var outProfiles = out->get_connector_profiles();
  ConnectorProfileList_var inProfiles = in->get_connector_profiles();
  ASSERT_EQ(outProfiles->length(), 1u);
  ASSERT_EQ(inProfiles->length(), 1u);
  EXPECT_STREQ(outProfiles[0].connector_id, inProfiles[0].connector_id);
  const NVList& props = outProfiles[0].properties;
  // The comparison is ordered. The first five keys are those the out-port passes to notify_connect
  // (see ForeignPortTest), and the last three are added on the in-port side.
  EXPECT_EQ(keysOf(props),
            (std::vector<std::string>{
                "dataport.dataflow_type", "dataport.interface_type", "dataport.subscription_type",
                "dataport.serializer.cdr.endian", "dataport.outport", "dataport.inport",
                "dataport.corba_cdr.inport_ior", "dataport.corba_cdr.inport_ref"}));
  // The caller asked for no byte order, so this is the default offer.
  EXPECT_EQ(findProperty(props, kEndianKey), "little,big");
  EXPECT_EQ(findProperty(props, kInportIorKey).rfind("IOR:", 0), 0u);
  CORBA::Object_ptr sink = CORBA::Object::_nil();
  // Index 7 is dataport.corba_cdr.inport_ref, by the order checked above; the Any holds an object
  // reference, not a string.
  ASSERT_TRUE(props[7].value >>= CORBA::Any::to_object(sink));
  EXPECT_TRUE(sink->_is_a("IDL:OpenRTM/InPortCdr:1.0"));
  CORBA::TypeCode_var tc = props[7].value.type();
  EXPECT_STREQ(tc->id(), "IDL:OpenRTM/InPortCdr:1.0");
  EXPECT_STREQ(tc->name(), "InPortCdr");

  // Each write is awaited before the next, so every sample is read rather than only the newest.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(src->outPort.write(sample(i)));
    ASSERT_TRUE(waitFor([&] { return dst->inPort.isNew(); }, 30));
    ASSERT_TRUE(dst->inPort.read());
    EXPECT_EQ(dst->inSample.data[0], i);
    EXPECT_EQ(dst->inSample.tm.sec, static_cast<CORBA::ULong>(i));
    EXPECT_EQ(dst->inSample.tm.nsec, 7u);
  }
  EXPECT_EQ(src->outPort.bufferedCount(), 3u);

  // Disconnecting on the in-port side must also remove the connector from the out-port and its
  // targets.
  ASSERT_EQ(in->disconnect(id.c_str()), RTC_OK);
  EXPECT_EQ(src->outPort.targetCount(), 0u);
  EXPECT_EQ(connectionsOf(out), 0u);
  // A write with no connection still returns true; the 100 ms sleep gives a stray delivery time to
  // show up.
  EXPECT_TRUE(src->outPort.write(sample(200)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(dst->inPort.isNew());
  EXPECT_EQ(out->disconnect(id.c_str()), BAD_PARAMETER);  // already gone on both ends
  exitAndWait(src);
  exitAndWait(dst);
}

// Port profiles name the port after its component and carry the keys tools read.
TEST(PortBaseTest, ProfilesCarryPortTypeAndDataType) {
  TestComponent* c = create();
  ASSERT_NE(c, nullptr);
  RTObject_var ref = c->getObjRef();
  // Only the CorbaPort publishes an interface and has no data type, so its expected type string is
  // empty.
  struct Case {
    const char* port;
    const char* type;
    const char* dataType;
    size_t interfaces;
  } cases[] = {
      {"in", "DataInPort", "IDL:RTC/TimedDoubleSeq:1.0", 0},
      {"imgOut", "DataOutPort", "IDL:RTC/TimedOctetSeq:1.0", 0},
      {"Model", "CorbaPort", "", 1},
  };
  for (const auto& k : cases) {
    PortService_var port = portOf(ref, k.port);
    ASSERT_FALSE(CORBA::is_nil(port)) << k.port;
    PortProfile_var prof = port->get_port_profile();
    // For example, an instance named "X" gives "X.in".
    EXPECT_EQ(std::string(prof->name.in()), c->getInstanceName() + "." + k.port);
    EXPECT_EQ(findProperty(prof->properties, kPortTypeKey), k.type);
    EXPECT_EQ(findProperty(prof->properties, kDataTypeKey), k.dataType);
    EXPECT_EQ(prof->interfaces.length(), k.interfaces);
    // _is_equivalent is used because a returned reference need not be the same proxy object as the
    // one held here.
    EXPECT_TRUE(prof->owner->_is_equivalent(ref));
    EXPECT_TRUE(prof->port_ref->_is_equivalent(port));
  }
  exitAndWait(c);
}

// connect() and notify_connect() refuse what the standard ports refuse, and a refused connection
// leaves nothing behind on either port.
TEST(PortBaseTest, RefusedConnectionsAreRolledBack) {
  TestComponent* a = create();
  TestComponent* b = create();
  ASSERT_TRUE(a && b);
  RTObject_var ra = a->getObjRef(), rb = b->getObjRef();
  PortService_var out = portOf(ra, "out"), in = portOf(rb, "in");
  PortService_var out2 = portOf(rb, "out");
  // Each row adds one bad property to an otherwise valid connection. The "data flow" row starts
  // connect on the in-port to show that either end can start it.
  struct Case {
    const char* what;
    PortService_ptr first;
    PortService_ptr second;
    std::vector<std::pair<std::string, std::string>> extra;
    ReturnCode_t result;
  } cases[] = {
      {"byte order", out, in, {{kEndianKey, "middle,little"}}, UNSUPPORTED},
      {"interface type", out, in, {{kInterfaceTypeKey, "no_such_if"}}, BAD_PARAMETER},
      {"data flow", in, out, {{kDataflowTypeKey, "pull"}}, BAD_PARAMETER},
      {"subscription", out, in, {{kSubscriptionTypeKey, "sometimes"}}, BAD_PARAMETER},
      {"data type", out, in, {{kDataTypeKey, "IDL:RTC/TimedOctetSeq:1.0"}}, BAD_PARAMETER},
      {"two out-ports", out, out2, {}, BAD_PARAMETER},
  };
  // Both ports must report zero connectors after each refusal, which shows the first port's
  // half-made connector was undone.
  for (const auto& c : cases) {
    EXPECT_EQ(connectPorts(c.first, c.second, nullptr, c.extra), c.result) << c.what;
    EXPECT_EQ(connectionsOf(c.first), 0u) << c.what;
    EXPECT_EQ(connectionsOf(c.second), 0u) << c.what;
  }

  // Either order of the ports, connect called on either one; a chosen id is kept; the same pair
  // or the same id again is refused.
  ConnectorProfile cp;
  // The in-port is listed first on purpose, and connect is called on the out-port, so neither the
  // list order nor the called port matters.
  cp.name = "chosen";
  cp.connector_id = "caller-chosen-id-0001";
  cp.ports.length(2);
  cp.ports[0] = PortService::_duplicate(in);
  cp.ports[1] = PortService::_duplicate(out);
  // connect takes the profile by reference and writes the negotiated properties back into cp,
  // which is why the endian key is readable here.
  ASSERT_EQ(out->connect(cp), RTC_OK);
  EXPECT_STREQ(cp.connector_id, "caller-chosen-id-0001");
  EXPECT_EQ(findProperty(cp.properties, kEndianKey), "little,big");
  // The same connector id again is refused; the next line shows that a new id for the same pair is
  // refused too unless duplicates are allowed.
  EXPECT_EQ(out->connect(cp), PRECONDITION_NOT_MET);
  EXPECT_EQ(connectPorts(in, out), PRECONDITION_NOT_MET);
  EXPECT_EQ(connectPorts(out, in, nullptr, {{"dataport.allow_dup_connection", "YES"}}), RTC_OK);
  EXPECT_EQ(connectionsOf(in), 2u);
  EXPECT_EQ(in->disconnect("no-such-id"), BAD_PARAMETER);
  // An unknown id yields an empty profile rather than an exception.
  ConnectorProfile_var unknown = in->get_connector_profile("no-such-id");
  EXPECT_STREQ(unknown->connector_id, "");
  // disconnect_all on one end also clears the peer, as the in-port count shows.
  EXPECT_EQ(out->disconnect_all(), RTC_OK);
  EXPECT_EQ(connectionsOf(in), 0u);
  exitAndWait(a);
  exitAndWait(b);
}

// A port outside any component is named exactly as given. Activation adds the POA's reference
// (count 1 to 2), and deactivate must drop it before the stack object dies; after that, calls
// through the old reference raise OBJECT_NOT_EXIST.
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
  EXPECT_EQ(findProperty(prof->properties, kPortTypeKey), "DataInPort");
  port.deactivate();
  EXPECT_EQ(port._refcount_value(), 1u);
  EXPECT_THROW(ref->get_port_profile(), CORBA::OBJECT_NOT_EXIST);
}

// --- against a port of another make --------------------------------------------------------

std::vector<unsigned char> capture(const std::string& name) {
  // Reads the whole file as raw bytes; if the file cannot be opened the vector is empty, so the
  // comparison that uses it fails.
  std::ifstream in(VISTREL_SOURCE_DIR "/rtm/testdata/rtc-wire/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A sink that keeps the octets of every put.
class CapturingSink : public virtual POA_OpenRTM::InPortCdr {
 public:
  // ORB threads call put while the test thread reads payloads, so the copy is made under the
  // mutex.
  OpenRTM::PortStatus put(const OpenRTM::CdrData& data) override {
    std::lock_guard<std::mutex> lock(mutex);
    payloads.emplace_back(data.get_buffer(), data.get_buffer() + data.length());
    return OpenRTM::PORT_OK;
  }
  std::mutex mutex;
  std::vector<std::vector<unsigned char>> payloads;
};

// An in-port that does only what the protocol asks of a foreign in-port: in notify_connect it
// publishes its sink's stringified reference (nothing else), passes the profile on and stores
// it; it counts the notify_disconnect calls.
class ForeignInPort : public virtual POA_RTC::PortService {
 public:
  // Every call besides the two notify methods returns an empty value or RTC_ERROR, since an
  // out-port that starts the connection should need no more.
  explicit ForeignInPort(const std::string& sinkIor) : sinkIor_(sinkIor) {}
  PortProfile* get_port_profile() override { return new PortProfile; }
  ConnectorProfileList* get_connector_profiles() override { return new ConnectorProfileList; }
  ConnectorProfile* get_connector_profile(const char*) override { return new ConnectorProfile; }
  ReturnCode_t connect(ConnectorProfile&) override { return RTC_ERROR; }
  ReturnCode_t disconnect(const char*) override { return RTC_ERROR; }
  ReturnCode_t disconnect_all() override { return RTC_ERROR; }
  ReturnCode_t notify_connect(ConnectorProfile& cp) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Records the keys before adding its own, so `received` shows exactly what the out-port
      // sent.
      received = keysOf(cp.properties);
    }
    // Only the stringified IOR is published, without the inport_ref object, so the out-port has to
    // reach the sink from the string.
    setProperty(cp.properties, kInportIorKey, sinkIor_);
    return RTC_OK;  // the last port of the list
  }
  ReturnCode_t notify_disconnect(const char*) override {
    // Atomic because the ORB calls this on its own threads while the test reads the count.
    ++disconnects;
    return RTC_OK;
  }
  std::mutex mutex;
  std::vector<std::string> received;
  std::atomic<int> disconnects{0};

 private:
  std::string sinkIor_;
};

TEST(ForeignPortTest, OutPortFeedsAForeignInPortTheCapturedOctets) {
  TestComponent* c = create();
  ASSERT_NE(c, nullptr);
  RTObject_var ref = c->getObjRef();
  PortableServer::POA_var poa = Manager::instance().getPOA();
  CORBA::ORB_var orb = Manager::instance().getORB();
  CapturingSink sink;
  // Both servants live on this stack frame, so they are deactivated at the end before they go out
  // of scope.
  PortableServer::ObjectId_var sinkId = poa->activate_object(&sink);
  CORBA::Object_var sinkObj = poa->id_to_reference(sinkId);
  CORBA::String_var sinkIor = orb->object_to_string(sinkObj);
  ForeignInPort foreign(sinkIor.in());
  PortableServer::ObjectId_var portId = poa->activate_object(&foreign);
  CORBA::Object_var portObj = poa->id_to_reference(portId);
  PortService_var foreignRef = PortService::_narrow(portObj);
  PortService_var out = portOf(ref, "out");

  // Little-endian by default: the octets the peer's out-port sent for the same sample.
  std::string id;
  // The received list must lack all dataport.inport keys; nothing in the profile came from the
  // foreign side yet.
  ASSERT_EQ(connectPorts(out, foreignRef, &id, {{kSubscriptionTypeKey, "flush"}}), RTC_OK);
  {
    std::lock_guard<std::mutex> lock(foreign.mutex);
    EXPECT_EQ(foreign.received,
              (std::vector<std::string>{"dataport.dataflow_type", "dataport.interface_type",
                                        "dataport.subscription_type",
                                        "dataport.serializer.cdr.endian", "dataport.outport"}));
  }
  TimedDoubleSeq s;
  s.tm.sec = 1700000000;
  s.tm.nsec = 123456789;
  s.data.length(3);
  s.data[0] = 1.0;
  s.data[1] = -2.5;
  s.data[2] = 3.25;
  c->outPort.write(s);
  auto count = [&] {
    std::lock_guard<std::mutex> lock(sink.mutex);
    return sink.payloads.size();
  };
  // Waits until the sink has exactly one payload.
  ASSERT_TRUE(waitFor([&] { return count() == 1; }, 30));
  // The default connection is little-endian, so the octets must equal those in the stored capture
  // of the same sample.
  EXPECT_EQ(sink.payloads[0], capture("put_TimedDoubleSeq_3.cdr"));
  ASSERT_EQ(out->disconnect(id.c_str()), RTC_OK);
  // Disconnecting from the out-port must notify the foreign port exactly once per connection.
  EXPECT_EQ(foreign.disconnects.load(), 1);

  // The same sample on a connection that asks for big-endian data.
  ASSERT_EQ(connectPorts(out, foreignRef, &id, {{kEndianKey, "big,little"}}), RTC_OK);
  c->outPort.write(s);
  ASSERT_TRUE(waitFor([&] { return count() == 2; }, 30));
  const std::vector<unsigned char> big = sink.payloads[1];
  // 40 octets: two 4-byte time fields, a 4-byte sequence length, 4 bytes of padding to align the
  // doubles to 8, then three 8-byte doubles.
  ASSERT_EQ(big.size(), 40u);
  EXPECT_EQ(
      std::vector<unsigned char>(big.begin(), big.begin() + 12),
      (std::vector<unsigned char>{0x65, 0x53, 0xf1, 0x00, 0x07, 0x5b, 0xcd, 0x15, 0, 0, 0, 3}));
  ASSERT_EQ(out->disconnect(id.c_str()), RTC_OK);
  EXPECT_EQ(foreign.disconnects.load(), 2);
  // After the second disconnect a write must reach no sink; the sleep leaves room for a late
  // delivery to show.
  c->outPort.write(s);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(count(), 2u);  // nothing after the disconnect

  poa->deactivate_object(portId);
  poa->deactivate_object(sinkId);
  exitAndWait(c);
}

}  // namespace
}  // namespace rtmtest
