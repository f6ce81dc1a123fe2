// Our stubs against the octets of a peer of another make: every capture in testdata/rtc-wire
// decodes completely into the values it holds, and samples encode to the captured octets.
#include "rtm/cdr.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "idl/data_flow_component.hh"
#include "rtm/port_base.h"
#include "rtm/test_fixture.h"

namespace rtmtest {
namespace {

using namespace RTC;

// Repository ids that the captured object references and this side's typecodes are expected to
// carry.
const char* const kPortServiceId = "IDL:omg.org/RTC/PortService:1.0";
const char* const kComponentId = "IDL:openrtm.aist.go.jp/OpenRTM/DataFlowComponent:1.0";
const char* const kInPortCdrId = "IDL:OpenRTM/InPortCdr:1.0";

std::vector<CORBA::Octet> capture(const std::string& name) {
  // The path is a string-literal macro concatenated with the file name. A missing or unreadable
  // file yields an empty vector, which decodeFile treats as a failure.
  std::ifstream in(VISTREL_SOURCE_DIR "/rtm/testdata/rtc-wire/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Decodes an encapsulation file; true when every octet was used.
template <typename T>
bool decodeFile(const std::string& name, T& value) {
  std::vector<CORBA::Octet> bytes = capture(name);
  if (bytes.empty()) return false;
  // A CDR encapsulation begins with its own byte-order octet, so each capture decodes in whatever
  // byte order its sender used.
  cdrEncapsulationStream stream(bytes.data(), static_cast<CORBA::ULong>(bytes.size()), 1);
  value <<= stream;
  // checkInputOverrun(1, 1) asks whether one more octet remains. It fails exactly when the value
  // has used every octet, so trailing bytes make decodeFile return false.
  return !stream.checkInputOverrun(1, 1);
}

std::vector<std::string> keysOf(const NVList& properties) {
  std::vector<std::string> keys;
  // Names come back in list order, so comparing against a vector checks the order of the
  // properties as well as their presence.
  for (CORBA::ULong i = 0; i < properties.length(); ++i) keys.emplace_back(properties[i].name.in());
  return keys;
}

// The object reference held by property `name`.
CORBA::Object_ptr objectProperty(const NVList& properties, const std::string& name) {
  for (CORBA::ULong i = 0; i < properties.length(); ++i) {
    CORBA::Object_ptr obj = CORBA::Object::_nil();
    // Extraction with to_object fails for a value that is not an object reference, and the loop
    // then moves on.
    if (name == properties[i].name.in() && (properties[i].value >>= CORBA::Any::to_object(obj)))
      return CORBA::Object::_duplicate(obj);
  }
  return CORBA::Object::_nil();
}

void expectPorts(const ConnectorProfile& cp) {
  // An ASSERT in a void helper returns only from the helper, which keeps the loop from indexing
  // past a short list; the test is still marked as failed.
  ASSERT_EQ(cp.ports.length(), 2u);
  for (CORBA::ULong i = 0; i < 2; ++i) EXPECT_EQ(typeIdOf(cp.ports[i]), kPortServiceId);
}

void expectSink(const NVList& props) {
  const std::string ior = findProperty(props, kInportIorKey);
  // The length of 308 pins the exact reference string from the capture, and the id read from it
  // must be InPortCdr's.
  EXPECT_EQ(ior.size(), 308u);
  EXPECT_EQ(typeIdOfIor(ior), kInPortCdrId);
  CORBA::Object_var ref = objectProperty(props, kInportRefKey);
  EXPECT_EQ(typeIdOf(ref), kInPortCdrId);
  for (CORBA::ULong i = 0; i < props.length(); ++i) {
    if (std::string(kInportRefKey) != props[i].name.in()) continue;
    // Checks the typecode of the Any, not only the object it holds: it must be an object reference
    // with InPortCdr's id and name.
    CORBA::TypeCode_var tc = props[i].value.type();
    EXPECT_EQ(tc->kind(), CORBA::tk_objref);
    EXPECT_STREQ(tc->id(), kInPortCdrId);
    EXPECT_STREQ(tc->name(), "InPortCdr");
  }
}

// Checks the connector as it stands once connecting has completed: named after both ports, with an
// id, both port references, and the eight properties in exactly this order.
void expectDoubleSeqConnector(const ConnectorProfile& cp) {
  EXPECT_STREQ(cp.name, "SeqOut0.DoubleSeq_SeqIn0.DoubleSeq");
  EXPECT_STREQ(cp.connector_id, "b42cbc83-9a9e-441d-8f4b-5f4a8c5dd99a");
  expectPorts(cp);
  EXPECT_EQ(keysOf(cp.properties),
            (std::vector<std::string>{"dataport.subscription_type", "dataport.dataflow_type",
                                      "dataport.interface_type", "dataport.serializer.cdr.endian",
                                      "dataport.outport", "dataport.inport", kInportIorKey,
                                      kInportRefKey}));
  EXPECT_EQ(findProperty(cp.properties, "dataport.subscription_type"), "flush");
  EXPECT_EQ(findProperty(cp.properties, kEndianKey), "little,big");
  // The "(absent)" fallback makes this expectation distinguish a key that is present with an empty
  // value from a key that is missing.
  EXPECT_EQ(findProperty(cp.properties, "dataport.outport", "(absent)"), "");
  expectSink(cp.properties);
}

// Decodes a whole component profile of an in-port component and checks its identity, all ten data
// ports, and a sample of its properties.
TEST(WireCaptureTest, ComponentProfileOfAnInPortComponent) {
  ComponentProfile prof;
  ASSERT_TRUE(decodeFile("ComponentProfile_SeqIn0.cdr", prof));
  EXPECT_STREQ(prof.instance_name, "SeqIn0");
  EXPECT_STREQ(prof.type_name, "SeqIn");
  EXPECT_STREQ(prof.description, "Sequence InPort component");
  EXPECT_STREQ(prof.version, "2.0.0");
  EXPECT_STREQ(prof.vendor, "AIST");
  EXPECT_STREQ(prof.category, "example");
  EXPECT_TRUE(CORBA::is_nil(prof.parent));
  const char* const kinds[] = {"Octet",    "Short",    "Long",    "Float",    "Double",
                               "OctetSeq", "ShortSeq", "LongSeq", "FloatSeq", "DoubleSeq"};
  ASSERT_EQ(prof.port_profiles.length(), 10u);
  // SCOPED_TRACE adds the port kind to any failure message inside the loop.
  for (CORBA::ULong i = 0; i < 10; ++i) {
    const PortProfile& p = prof.port_profiles[i];
    SCOPED_TRACE(kinds[i]);
    EXPECT_EQ(std::string(p.name.in()), std::string("SeqIn0.") + kinds[i]);
    EXPECT_EQ(p.interfaces.length(), 0u);
    EXPECT_EQ(typeIdOf(p.port_ref), kPortServiceId);
    EXPECT_EQ(typeIdOf(p.owner), kComponentId);
    EXPECT_EQ(p.properties.length(), 11u);
    EXPECT_EQ(findProperty(p.properties, kPortTypeKey), "DataInPort");
    EXPECT_EQ(findProperty(p.properties, kDataTypeKey),
              std::string("IDL:RTC/Timed") + kinds[i] + ":1.0");
    // Only the last port, DoubleSeq, has a connector in this capture.
    ASSERT_EQ(p.connector_profiles.length(), i == 9 ? 1u : 0u);
    if (i == 9) expectDoubleSeqConnector(p.connector_profiles[0]);
  }
  // Only the first and last of the 52 property names are pinned by position; the rest are looked
  // up by name below.
  ASSERT_EQ(prof.properties.length(), 52u);
  EXPECT_STREQ(prof.properties[0].name, "implementation_id");
  EXPECT_EQ(findProperty(prof.properties, "implementation_id"), "SeqIn");
  EXPECT_STREQ(prof.properties[51].name, "config_file");
  // An empty string here still requires the key to be present, because of the "(absent)" fallback.
  const std::pair<const char*, const char*> values[] = {
      {"instance_name", "SeqIn0"},
      {"kind", "DataFlowComponent"},
      {"port.inport.DoubleSeq", ""},
      {"openrtm.version", "2.1.0"},
      {"corba.id", "omniORB"},
      {"exec_cxt.periodic.type", "PeriodicExecutionContext"},
      {"exec_cxt.periodic.rate", "10"},
      {"naming.formats", "%h.host_cxt/%n.rtc"},
      {"naming.names", "vm.host_cxt/SeqIn0.rtc"},
      {"config_file", ""},
  };
  for (const auto& v : values)
    EXPECT_EQ(findProperty(prof.properties, v.first, "(absent)"), v.second);
}

TEST(WireCaptureTest, PortProfiles) {
  // Each case lists every property of its port, in order, together with how many connectors the
  // port holds.
  struct Case {
    const char* file;
    const char* name;
    std::vector<std::pair<std::string, std::string>> properties;  // all of them, in order
    size_t connectors;
  } cases[] = {
      {"PortProfile_SeqIn0_DoubleSeq.cdr",
       "SeqIn0.DoubleSeq",
       {{"port.port_type", "DataInPort"},
        {"dataport.data_type", "IDL:RTC/TimedDoubleSeq:1.0"},
        {"dataport.subscription_type", "Any"},
        {"dataport.marshaling_types", "cdr"},
        {"dataport.dataflow_type", "push,pull"},
        {"dataport.interface_type", "corba_cdr,data_service,direct,shared_memory"},
        {"dataport.interface_option.corba_cdr", ""},
        {"dataport.interface_option.data_service", ""},
        {"dataport.interface_option.direct", ""},
        {"dataport.interface_option.shared_memory", ""},
        {"data_type", "IDL:RTC/TimedDoubleSeq:1.0"}},
       1},
      {"PortProfile_SeqOut0_DoubleSeq.cdr",
       "SeqOut0.DoubleSeq",
       {{"port.port_type", "DataOutPort"},
        {"dataport.data_type", "IDL:RTC/TimedDoubleSeq:1.0"},
        {"dataport.subscription_type", "block,flush,new,nonblock,periodic"},
        {"dataport.io_mode", "block,flush,new,nonblock,periodic"},
        {"dataport.marshaling_types", "cdr"},
        {"dataport.dataflow_type", "push,pull"},
        {"dataport.interface_type", "corba_cdr,data_service,direct,shared_memory"},
        {"dataport.interface_option.corba_cdr", ""},
        {"dataport.interface_option.data_service", ""},
        {"dataport.interface_option.direct", ""},
        {"dataport.interface_option.shared_memory", ""},
        {"data_type", "IDL:RTC/TimedDoubleSeq:1.0"}},
       1},
      {"PortProfile_MyServiceProvider0_MyService.cdr",
       "MyServiceProvider0.MyService",
       {{"port.port_type", "CorbaPort"}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    PortProfile p;
    ASSERT_TRUE(decodeFile(c.file, p));
    EXPECT_STREQ(p.name, c.name);
    EXPECT_EQ(typeIdOf(p.port_ref), kPortServiceId);
    EXPECT_EQ(typeIdOf(p.owner), kComponentId);
    // Asserting the count first keeps c.properties[i] in range within the loop.
    ASSERT_EQ(p.properties.length(), c.properties.size());
    for (CORBA::ULong i = 0; i < p.properties.length(); ++i) {
      EXPECT_EQ(p.properties[i].name.in(), c.properties[i].first);
      // Each property is checked twice: its name at its own index, and the value found by that
      // name.
      EXPECT_EQ(findProperty(p.properties, c.properties[i].first, "(absent)"),
                c.properties[i].second);
    }
    ASSERT_EQ(p.connector_profiles.length(), c.connectors);
    if (c.connectors == 1) expectDoubleSeqConnector(p.connector_profiles[0]);
    // The service port carries no connectors but exactly one provided interface.
    if (c.connectors == 0) {
      ASSERT_EQ(p.interfaces.length(), 1u);
      EXPECT_STREQ(p.interfaces[0].instance_name, "myservice");
      EXPECT_STREQ(p.interfaces[0].type_name, "SimpleService::MyService");
      EXPECT_EQ(p.interfaces[0].polarity, PROVIDED);
    }
  }
}

// Covers the profile that a connect request carries and the profile returned after connecting,
// then the notify_connect profiles seen on each side of a connection with a foreign port.
TEST(WireCaptureTest, ConnectorProfilesOfTheConnectSequence) {
  ConnectorProfile request;
  ASSERT_TRUE(decodeFile("ConnectorProfile_DoubleSeq_request.cdr", request));
  EXPECT_STREQ(request.name, "SeqOut0.DoubleSeq_SeqIn0.DoubleSeq");
  // The request carries an empty connector id and only three properties; the completed profile
  // checked next has both an id and the sink's reference.
  EXPECT_STREQ(request.connector_id, "");
  expectPorts(request);
  EXPECT_EQ(keysOf(request.properties),
            (std::vector<std::string>{"dataport.subscription_type", "dataport.dataflow_type",
                                      "dataport.interface_type"}));
  EXPECT_EQ(findProperty(request.properties, "dataport.dataflow_type"), "push");
  EXPECT_EQ(findProperty(request.properties, "dataport.interface_type"), "corba_cdr");

  ConnectorProfile done;
  ASSERT_TRUE(decodeFile("ConnectorProfile_DoubleSeq.cdr", done));
  expectDoubleSeqConnector(done);

  struct Case {
    const char* file;
    const char* name;
    const char* id;
    std::vector<std::string> keys;
  } cases[] = {
      {"ConnectorProfile_notify_connect_received_by_foreign_inport.cdr",
       "SeqOut0.OctetSeq_Foreign0.In",
       "e961d51c-bebf-423f-9d5e-a99bd825979b",
       {"dataport.subscription_type", "dataport.dataflow_type", "dataport.interface_type",
        kEndianKey, "dataport.outport"}},
      {"ConnectorProfile_notify_connect_received_by_foreign_outport.cdr",
       "Foreign0.Out_SeqIn0.OctetSeq",
       "73be89a1-3217-4bbc-9cf8-75c91976fd6c",
       {"dataport.subscription_type", "dataport.dataflow_type", "dataport.interface_type",
        kEndianKey}},
      {"ConnectorProfile_after_openrtm_inport_notify_connect.cdr",
       "Foreign0.Out_SeqIn0.OctetSeq",
       "73be89a1-3217-4bbc-9cf8-75c91976fd6c",
       {"dataport.subscription_type", "dataport.dataflow_type", "dataport.interface_type",
        kEndianKey, "dataport.inport", kInportIorKey, kInportRefKey}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ConnectorProfile cp;
    ASSERT_TRUE(decodeFile(c.file, cp));
    EXPECT_STREQ(cp.name, c.name);
    EXPECT_STREQ(cp.connector_id, c.id);
    expectPorts(cp);
    EXPECT_EQ(keysOf(cp.properties), c.keys);
    EXPECT_EQ(findProperty(cp.properties, kEndianKey), "little,big");
    // Only the seven-key case carries the in-port IOR and reference properties, so expectSink runs
    // just for it.
    if (c.keys.size() == 7) expectSink(cp.properties);
  }

  ConnectorProfile service;
  ASSERT_TRUE(decodeFile("ConnectorProfile_MyService.cdr", service));
  EXPECT_STREQ(service.name, "MyServiceConsumer0.MyService_MyServiceProvider0.MyService");
  EXPECT_STREQ(service.connector_id, "851bab63-9532-455f-a01a-241a90fa2e22");
  expectPorts(service);
  // The provider's reference sits under this long key.
  const std::string longKey =
      "MyServiceProvider0.port.MyService.provided.SimpleService::MyService.myservice";
  EXPECT_EQ(keysOf(service.properties),
            (std::vector<std::string>{"dataport.dataflow_type", "dataport.interface_type", longKey,
                                      "port.SimpleService::MyService.myservice"}));
  const std::string ior = findProperty(service.properties, longKey);
  EXPECT_EQ(ior.size(), 316u);
  EXPECT_EQ(typeIdOfIor(ior), "IDL:SimpleService/MyService:1.0");
  // The short key must hold the same IOR string as the long one.
  EXPECT_EQ(findProperty(service.properties, "port.SimpleService::MyService.myservice"), ior);
}

TEST(WireCaptureTest, ExecutionContextProfileAndConfigurationSets) {
  ExecutionContextProfile ec;
  ASSERT_TRUE(decodeFile("ExecutionContextProfile_SeqIn0.cdr", ec));
  // The execution context is periodic at rate 10, matching the "rate" property checked below as a
  // string.
  EXPECT_EQ(ec.kind, PERIODIC);
  EXPECT_EQ(ec.rate, 10.0);
  EXPECT_EQ(typeIdOf(ec.owner), kComponentId);
  EXPECT_EQ(ec.participants.length(), 0u);
  EXPECT_EQ(
      keysOf(ec.properties),
      (std::vector<std::string>{"sync_transition", "transition_timeout", "type", "rate", "name"}));
  EXPECT_EQ(findProperty(ec.properties, "sync_transition"), "YES");
  EXPECT_EQ(findProperty(ec.properties, "transition_timeout"), "2.0");
  EXPECT_EQ(findProperty(ec.properties, "type"), "PeriodicExecutionContext");
  EXPECT_EQ(findProperty(ec.properties, "rate"), "10");
  // The "name" property is present but empty.
  EXPECT_EQ(findProperty(ec.properties, "name", "(absent)"), "");

  SDOPackage::ConfigurationSetList sets;
  ASSERT_TRUE(decodeFile("ConfigurationSetList_SeqOut0.cdr", sets));
  ASSERT_EQ(sets.length(), 1u);
  EXPECT_STREQ(sets[0].id, "default");
  EXPECT_STREQ(sets[0].description, "");
  ASSERT_EQ(sets[0].configuration_data.length(), 1u);
  EXPECT_STREQ(sets[0].configuration_data[0].name, "data_type");
  // The single configuration item, data_type, is present with an empty value.
  EXPECT_EQ(findProperty(sets[0].configuration_data, "data_type", "(absent)"), "");
}

// The bare put payloads: decoded, and the same values encode to the same octets.
TEST(WireCaptureTest, PutPayloadsDecodeAndEncodeOctetForOctet) {
  // The values that both TimedDoubleSeq captures hold.
  TimedDoubleSeq expected;
  expected.tm.sec = 1700000000;
  expected.tm.nsec = 123456789;
  expected.data.length(3);
  expected.data[0] = 1.0;
  expected.data[1] = -2.5;
  expected.data[2] = 3.25;
  for (const char* file :
       {"put_TimedDoubleSeq_3.cdr", "put_TimedDoubleSeq_3_endian_big_requested.cdr"}) {
    SCOPED_TRACE(file);
    std::vector<CORBA::Octet> bytes = capture(file);
    // 40 octets break down as 4 for sec, 4 for nsec, and 4 for the length, then 4 of padding so
    // the doubles start at offset 16, followed by 3 × 8 = 24 octets of data.
    ASSERT_EQ(bytes.size(), 40u);
    TimedDoubleSeq d;
    // In little-endian order, decoding uses all 40 octets.
    ASSERT_TRUE(decodeCdrExactly(bytes.data(), 40, true, d));
    EXPECT_EQ(d.tm.sec, expected.tm.sec);
    EXPECT_EQ(d.tm.nsec, expected.tm.nsec);
    ASSERT_EQ(d.data.length(), 3u);
    for (CORBA::ULong i = 0; i < 3; ++i) EXPECT_EQ(d.data[i], expected.data[i]);
    // A connection that asked for big-endian data still reads what such a sender sends.
    EXPECT_FALSE(decodeCdrExactly(bytes.data(), 40, false, d));
    TimedDoubleSeq fallback;
    // With big-endian preferred, decodeCdr fails on the first attempt and then succeeds in
    // little-endian order.
    ASSERT_TRUE(decodeCdr(bytes.data(), 40, false, fallback));
    EXPECT_EQ(fallback.data[1], -2.5);
    // Encoding the same values in little-endian order must reproduce the capture octet for octet,
    // zero padding included.
    auto encoded = encodeCdr(expected, true);
    EXPECT_EQ(
        std::vector<CORBA::Octet>(encoded->get_buffer(), encoded->get_buffer() + encoded->length()),
        bytes);
  }

  std::vector<CORBA::Octet> octets = capture("put_TimedOctetSeq_10.cdr");
  // 22 octets are 4 for sec, 4 for nsec, 4 for the length, then 10 data octets; octets need no
  // padding.
  ASSERT_EQ(octets.size(), 22u);
  TimedOctetSeq o;
  ASSERT_TRUE(decodeCdrExactly(octets.data(), 22, true, o));
  EXPECT_EQ(o.tm.sec, 0u);
  EXPECT_EQ(o.tm.nsec, 0u);
  ASSERT_EQ(o.data.length(), 10u);
  // The capture holds the octets 0x1f through 0x28 in order.
  for (CORBA::ULong i = 0; i < 10; ++i) EXPECT_EQ(o.data[i], 0x1f + i);
  auto encoded = encodeCdr(o, true);
  EXPECT_EQ(
      std::vector<CORBA::Octet>(encoded->get_buffer(), encoded->get_buffer() + encoded->length()),
      octets);

  // Sizes the layout implies: 16 + 8n for n >= 1 doubles, 12 for none; 12 + n octets.
  TimedDoubleSeq empty;
  // With no doubles, nothing needs to be aligned to 8, so the encoding is just sec, nsec and the
  // length: 12 octets in either byte order.
  EXPECT_EQ(encodeCdr(empty, true)->length(), 12u);
  EXPECT_EQ(encodeCdr(empty, false)->length(), 12u);
}

// Pins the repository ids that this side's typecodes carry. The SDOPackage ids are spelled with
// org.omg and the RTC ones with omg.org, and both spellings are checked.
TEST(WireCaptureTest, RepositoryIdsOfOurDeclarations) {
  struct Case {
    CORBA::TypeCode_ptr tc;
    const char* id;
  } cases[] = {
      {SDOPackage::_tc_NVList, "IDL:org.omg/SDOPackage/NVList:1.0"},
      {SDOPackage::_tc_Configuration, "IDL:org.omg/SDOPackage/Configuration:1.0"},
      {SDOPackage::_tc_AllowedValues, "IDL:org.omg/SDOPackage/AllowedValues:1.0"},
      {RTC::_tc_PortService, "IDL:omg.org/RTC/PortService:1.0"},
      {RTC::_tc_ExecutionContextService, "IDL:omg.org/RTC/ExecutionContextService:1.0"},
      {RTC::_tc_ComponentProfile, "IDL:omg.org/RTC/ComponentProfile:1.0"},
      {RTC::_tc_NVList, "IDL:omg.org/RTC/NVList:1.0"},
      {RTC::_tc_TimedDoubleSeq, "IDL:RTC/TimedDoubleSeq:1.0"},
      {RTC::_tc_Time, "IDL:RTC/Time:1.0"},
      {OpenRTM::_tc_InPortCdr, "IDL:OpenRTM/InPortCdr:1.0"},
      {OpenRTM::_tc_PortStatus, "IDL:OpenRTM/PortStatus:1.0"},
      {OpenRTM::_tc_DataFlowComponent, kComponentId},
  };
  for (const auto& c : cases) EXPECT_STREQ(c.tc->id(), c.id);
}

}  // namespace
}  // namespace rtmtest
