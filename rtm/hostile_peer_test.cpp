// Remote calls a peer may make that must neither crash, freeze nor rob a component: connector
// profiles that name a port twice, reuse or rewrite a connection's id, grow past what a port
// stores or come in faster than the slots; partners that never answer; configuration sets
// without end. In this process (components talking through their CORBA objects) and against a
// component process.
#include <gtest/gtest.h>
#include <malloc.h>

#include <functional>
#include <future>
#include <thread>

#include "rtm/naming.h"
#include "rtm/rt_object.h"
#include "rtm/test_fixture.h"
#include "rtm/test_peers.h"

namespace rtmtest {
namespace {

using namespace RTC;

// Rows: one hostile call each, against three components of which the first two have a working
// connection ("the working one": a.out -> b.in). Every call is refused with the code given;
// afterwards the working connection is still there on both ports and delivers, the ports hold
// no other connection, and the hostile port's sink got nothing.
TEST(HostilePeerTest, ProfilesThatWouldCrashOrRobAPortAreRefused) {
  struct Ports {
    PortService_ptr aOut, bIn, cOut, hostile;
    std::string working;
  };
  struct Case {
    const char* what;
    std::function<ReturnCode_t(const Ports&, HostilePort&)> call;
    ReturnCode_t result;
  };
  const Case cases[] = {
      {"a port listed twice",
       [](const Ports& p, HostilePort&) {
         ConnectorProfile cp = profileOf("", {p.aOut, p.aOut});
         return p.aOut->connect(cp);
       },
       BAD_PARAMETER},
      {"a port listed twice, further on",
       [](const Ports& p, HostilePort&) {
         ConnectorProfile cp = profileOf("twice-further-on", {p.cOut, p.bIn, p.cOut});
         return p.bIn->notify_connect(cp);
       },
       BAD_PARAMETER},
      {"the working id again, on another port, its holder last",
       [](const Ports& p, HostilePort&) {
         ConnectorProfile cp = profileOf(p.working, {p.cOut, p.bIn});
         return p.cOut->connect(cp);
       },
       PRECONDITION_NOT_MET},
      {"the working id again, on another port, its holder first",
       [](const Ports& p, HostilePort&) {
         ConnectorProfile cp = profileOf(p.working, {p.bIn, p.cOut});
         return p.cOut->connect(cp);
       },
       PRECONDITION_NOT_MET},
      {"the working id and ports, connect called on a port outside the list",
       [](const Ports& p, HostilePort&) {
         ConnectorProfile cp = profileOf(p.working, {p.aOut, p.bIn});
         return p.cOut->connect(cp);
       },
       BAD_PARAMETER},
      {"a partner that rewrites the id to the working one",
       [](const Ports& p, HostilePort& h) {
         h.rewriteId = p.working;
         ConnectorProfile cp = profileOf("", {p.aOut, p.hostile});
         return p.aOut->connect(cp);
       },
       BAD_PARAMETER},
      {"a profile too large to store",
       [](const Ports& p, HostilePort&) {
         ConnectorProfile cp =
             profileOf("", {p.cOut, p.bIn}, {{"tool.note", std::string(1 << 20, 'n')}});
         return p.cOut->connect(cp);
       },
       OUT_OF_RESOURCES},
      {"a partner that grows the profile past what is stored",
       [](const Ports& p, HostilePort& h) {
         h.inflate = 1 << 20;
         ConnectorProfile cp = profileOf("", {p.aOut, p.hostile});
         return p.aOut->connect(cp);
       },
       OUT_OF_RESOURCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestComponent* a = create();
    TestComponent* b = create();
    TestComponent* cc = create();
    ASSERT_TRUE(a && b && cc);
    {
      CountingSink sink;
      HostilePort hostile;
      Servants servants;  // deactivates them before they go
      hostile.sinkIor = servants.ior(&sink);
      CORBA::Object_var hostileObj = servants.add(&hostile);
      RTObject_var ra = a->getObjRef(), rb = b->getObjRef(), rc = cc->getObjRef();
      PortService_var aOut = portOf(ra, "out"), bIn = portOf(rb, "in"), cOut = portOf(rc, "out");
      PortService_var hostileRef = PortService::_narrow(hostileObj);
      std::string working;
      ASSERT_EQ(connectPorts(aOut, bIn, &working), RTC_OK);
      const Ports ports{aOut, bIn, cOut, hostileRef, working};

      EXPECT_EQ(c.call(ports, hostile), c.result);

      // The working connection is intact and delivers; nothing else is left anywhere.
      ConnectorProfileList_var onA = aOut->get_connector_profiles();
      ConnectorProfileList_var onB = bIn->get_connector_profiles();
      ASSERT_EQ(onA->length(), 1u);
      ASSERT_EQ(onB->length(), 1u);
      EXPECT_EQ(working, onA[0].connector_id.in());
      EXPECT_EQ(working, onB[0].connector_id.in());
      EXPECT_EQ(connectionsOf(cOut), 0u);
      EXPECT_EQ(a->outPort.targetCount(), 1u);
      a->outPort.write(sample(42));
      EXPECT_TRUE(waitFor([&] { return b->inPort.isNew(); }, 30));
      b->inPort.read();
      EXPECT_EQ(b->inSample.data[0], 42);
      EXPECT_TRUE(a->outPort.waitDelivered(30));
      EXPECT_EQ(sink.puts.load(), 0);
      aOut->disconnect_all();
    }
    exitAndWait(a);
    exitAndWait(b);
    exitAndWait(cc);
  }
}

// Calls that arrive together: the second of two setting up one id is refused while the first is
// under way (the first one's sink is not replaced under it), and a port never takes more
// connections than its slots, however many attempts run at the same time.
TEST(HostilePeerTest, ConcurrentAttemptsCannotShareAnIdOrOverrunTheSlots) {
  TestComponent* a = create();
  TestComponent* b = create();
  ASSERT_TRUE(a && b);
  {
    CountingSink sink;
    HostilePort gate;
    Servants servants;
    const std::string sinkIor = servants.ior(&sink);
    CORBA::Object_var gateObj = servants.add(&gate);
    PortService_var gateRef = PortService::_narrow(gateObj);
    RTObject_var ra = a->getObjRef(), rb = b->getObjRef();
    PortService_var aOut = portOf(ra, "out"), bIn = portOf(rb, "in");

    // One id twice at once, on an in-port whose partner holds the first attempt up.
    gate.close();
    auto first = std::async(std::launch::async, [&] {
      ConnectorProfile cp = profileOf("one-id", {bIn, gateRef});
      return bIn->connect(cp);
    });
    ASSERT_TRUE(gate.waitingFor(1));
    auto second = std::async(std::launch::async, [&] {
      ConnectorProfile cp = profileOf("one-id", {bIn, gateRef});
      return bIn->notify_connect(cp);
    });
    const bool answeredAtOnce =
        second.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    gate.release();
    EXPECT_TRUE(answeredAtOnce);
    EXPECT_EQ(second.get(), PRECONDITION_NOT_MET);
    EXPECT_EQ(first.get(), RTC_OK);
    ConnectorProfileList_var held = bIn->get_connector_profiles();
    ASSERT_EQ(held->length(), 1u);
    // Its sink is the one it published, and it takes samples.
    const std::string ior = findProperty(held[0].properties, kInportIorKey);
    CORBA::ORB_var orb = Manager::instance().getORB();
    CORBA::Object_var sinkObj = orb->string_to_object(ior.c_str());
    OpenRTM::InPortCdr_var bSink = OpenRTM::InPortCdr::_narrow(sinkObj);
    std::shared_ptr<const OpenRTM::CdrData> data = encodeCdr(sample(7), true);
    EXPECT_EQ(bSink->put(*data), OpenRTM::PORT_OK);
    EXPECT_TRUE(b->inPort.isNew());
    EXPECT_EQ(bIn->disconnect_all(), RTC_OK);

    // A hundred attempts at once on one out-port: the slots are taken as the attempts start.
    gate.sinkIor = sinkIor;
    gate.close();
    const int attempts = 100;
    std::vector<std::future<ReturnCode_t>> calls;
    for (int i = 0; i < attempts; ++i) {
      calls.push_back(std::async(std::launch::async, [&] {
        ConnectorProfile cp =
            profileOf("", {aOut, gateRef}, {{"dataport.allow_dup_connection", "YES"}});
        return aOut->connect(cp);
      }));
    }
    // Those refused come back while the others wait at the gate.
    ASSERT_TRUE(gate.waitingFor(static_cast<int>(PortBase::kMaxConnections)));
    int refused = 0;
    for (auto& call : calls) {
      if (call.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        EXPECT_EQ(call.get(), RTC_ERROR);
        ++refused;
      }
    }
    EXPECT_TRUE(waitFor(
        [&] {
          int ready = 0;
          for (auto& call : calls)
            if (call.valid() && call.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
              ++ready;
          return refused + ready == attempts - static_cast<int>(PortBase::kMaxConnections);
        },
        30));
    gate.release();
    int made = 0;
    for (auto& call : calls)
      if (call.valid()) made += call.get() == RTC_OK ? 1 : 0;
    EXPECT_EQ(made, static_cast<int>(PortBase::kMaxConnections));
    EXPECT_EQ(connectionsOf(aOut), PortBase::kMaxConnections);
    EXPECT_EQ(a->outPort.targetCount(), PortBase::kMaxConnections);
    EXPECT_EQ(aOut->disconnect_all(), RTC_OK);
    EXPECT_EQ(connectionsOf(aOut), 0u);
  }
  exitAndWait(a);
  exitAndWait(b);
}

// Rows: configuration sets a peer writes; those past the sets kept or the bytes a set may hold
// are refused with InvalidParameter, and the component's configuration stays small enough to be
// read.
TEST(HostilePeerTest, ConfigurationSetsAreBounded) {
  TestComponent* c = create();
  ASSERT_NE(c, nullptr);
  RTObject_var ref = c->getObjRef();
  SDOPackage::Configuration_var conf = ref->get_configuration();
  auto set = [](const std::string& id, const std::string& description, size_t valueBytes) {
    SDOPackage::ConfigurationSet s;
    s.id = id.c_str();
    s.description = description.c_str();
    s.configuration_data.length(1);
    s.configuration_data[0].name = "gain";
    s.configuration_data[0].value <<= std::string(valueBytes, '1').c_str();
    return s;
  };
  struct Case {
    const char* what;
    std::function<bool()> call;  // false: refused with InvalidParameter
    bool accepted;
  };
  const size_t big = 10u << 20;
  const Case cases[] = {
      {"a set of 10 MiB added", [&] { return conf->add_configuration_set(set("huge", "", big)); },
       false},
      {"a description of 10 MiB on the active set",
       [&] {
         SDOPackage::ConfigurationSet_var active = conf->get_active_configuration_set();
         active->description = std::string(big, 'd').c_str();
         return conf->set_configuration_set_values(active.in());
       },
       false},
      {"a small set added", [&] { return conf->add_configuration_set(set("small", "", 8)); }, true},
      {"a value of 10 MiB written into it",
       [&] { return conf->set_configuration_set_values(set("small", "", big)); }, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    bool accepted = false;
    try {
      accepted = k.call();
    } catch (const SDOPackage::InvalidParameter&) {
      accepted = false;
    }
    EXPECT_EQ(accepted, k.accepted);
  }
  // Sets beyond those kept.
  int added = 0;
  for (int i = 0; i < 100; ++i) {
    try {
      if (conf->add_configuration_set(set("set" + std::to_string(i), "", 8))) ++added;
    } catch (const SDOPackage::InvalidParameter&) {
    }
  }
  EXPECT_EQ(added, static_cast<int>(ConfigurationServant::kMaxSets) - 2);  // "default", "small"
  SDOPackage::ConfigurationSetList_var sets = conf->get_configuration_sets();
  EXPECT_EQ(sets->length(), ConfigurationServant::kMaxSets);
  ComponentProfile_var profile = ref->get_component_profile();
  EXPECT_STREQ(profile->instance_name, c->getInstanceName().c_str());
  exitAndWait(c);
}

// Connections made and dropped over and over leave nothing behind: the heap this thread's calls
// allocate from holds no more after five hundred rounds of an in-port, an out-port and a
// service connection than after the first fifty.
TEST(HostilePeerTest, ConnectionsMadeAndDroppedLeaveNothingBehind) {
  TestComponent* a = create();
  TestComponent* b = create();
  ASSERT_TRUE(a && b);
  RTObject_var ra = a->getObjRef(), rb = b->getObjRef();
  PortService_var out = portOf(ra, "out"), in = portOf(rb, "in");
  PortService_var model = portOf(rb, "Model"), user = portOf(ra, "ModelUser");
  auto round = [&](int i) {
    std::string data, service;
    ASSERT_EQ(connectPorts(out, in, &data), RTC_OK);
    ASSERT_EQ(connectPorts(user, model, &service), RTC_OK);
    a->outPort.write(sample(i));
    ASSERT_TRUE(a->outPort.waitDelivered(30));
    ASSERT_EQ(in->disconnect(data.c_str()), RTC_OK);
    ASSERT_EQ(model->disconnect(service.c_str()), RTC_OK);
  };
  for (int i = 0; i < 50; ++i) round(i);
  const size_t before = mallinfo2().uordblks;
  for (int i = 0; i < 500; ++i) round(i);
  const size_t after = mallinfo2().uordblks;
  EXPECT_LT(after, before + (64u << 10))
      << "bytes in use before: " << before << ", after: " << after;
  exitAndWait(a);
  exitAndWait(b);
}

// --- a component process and a partner that never answers ---------------------------------

class HostileProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(names_.start()) << "omniNames did not start"; }

  // A component process with the ORB's defaults (a call time-out of a minute).
  RTObject_ptr startVictim() {
    EXPECT_TRUE(
        child_.start({RTM_TEST_COMPONENT, "--type", "Victim", "-o",
                      "corba.nameservers:" + names_.address(), "-o", "exec_cxt.periodic.rate:50"},
                     dir_.path(), dir_.file("victim.out"), dir_.file("victim.err")));
    RTObject_var ref;
    waitFor(
        [&] {
          try {
            CORBA::ORB_var orb = Manager::instance().getORB();
            CosNaming::NamingContext_var ctx = resolveNameService(orb, names_.address(), 5000);
            CORBA::Object_var obj = resolveOrNil(ctx, toName(hostName() + ".host_cxt/Victim0.rtc"));
            if (!objectAlive(obj)) return false;
            ref = RTObject::_narrow(obj);
            return !CORBA::is_nil(ref);
          } catch (const CORBA::Exception&) {
            return false;
          }
        },
        30);
    return ref._retn();
  }

  NameServer names_;
  TempDir dir_;
  ChildProcess child_;
};

// Forty connects whose next port never answers: the component's forwarded calls give up after
// the partner time-out, so its threads come free at once. While the partner still stays
// silent, the component answers, echoes what this process sends and keeps the connection that
// carries it.
TEST_F(HostileProcessTest, StalledNextPortsDoNotPinTheComponent) {
  RTObject_var victim = startVictim();
  ASSERT_FALSE(CORBA::is_nil(victim)) << readFile(dir_.file("victim.err"));
  TestComponent* local = create();
  ASSERT_NE(local, nullptr);
  RTObject_var lref = local->getObjRef();
  PortService_var vIn = portOf(victim, "in"), vOut = portOf(victim, "out");
  PortService_var lOut = portOf(lref, "out"), lIn = portOf(lref, "in");
  ASSERT_EQ(connectPorts(lOut, vIn), RTC_OK);
  ASSERT_EQ(connectPorts(vOut, lIn), RTC_OK);
  ASSERT_EQ(activate(victim), RTC_OK);

  SilentEndpoint silent;
  CORBA::Object_var silentObj = silent.object("StalledPort");
  PortService_var stalled = PortService::_unchecked_narrow(silentObj);
  std::vector<std::future<void>> attacks;
  for (int i = 0; i < 40; ++i) {
    attacks.push_back(std::async(std::launch::async, [&] {
      try {
        ConnectorProfile cp = profileOf("", {vOut, stalled});
        vOut->connect(cp);
      } catch (const CORBA::Exception&) {
        // This process gives up on its own call after its time-out; that is not the point.
      }
    }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The silent partner never answers; the component does.
  ASSERT_TRUE(waitFor(
      [&] {
        local->outPort.write(sample(31));
        if (local->inPort.isNew()) local->inPort.read();
        return local->inSample.data.length() == 1 && local->inSample.data[0] == 2 * 31;
      },
      20));
  EXPECT_EQ(stateOf(victim), ACTIVE_STATE);
  EXPECT_EQ(connectionsOf(vIn), 1u);
  for (auto& a : attacks) a.wait();
  EXPECT_EQ(connectionsOf(vOut), 1u);
  exitAndWait(local);
}

// A service connection whose provider never answers the type question: the consumer port takes
// nothing, within the partner time-out, and its profile can be read meanwhile.
TEST_F(HostileProcessTest, SilentProviderHoldsNoPortLock) {
  RTObject_var victim = startVictim();
  ASSERT_FALSE(CORBA::is_nil(victim)) << readFile(dir_.file("victim.err"));
  PortService_var modelUser = portOf(victim, "ModelUser");
  SilentEndpoint silent;
  CORBA::Object_var provider = silent.object("SilentProvider");
  CORBA::ORB_var orb = Manager::instance().getORB();
  CORBA::String_var providerIor = orb->object_to_string(provider);
  auto attack = std::async(std::launch::async, [&] {
    try {
      ConnectorProfile cp =
          profileOf("", {modelUser}, {{"port.AcceptModelService.ModelAcceptor", providerIor.in()}});
      return modelUser->connect(cp);
    } catch (const CORBA::Exception&) {
      return RTC_ERROR;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ComponentProfile_var profile = victim->get_component_profile();
  EXPECT_EQ(profile->port_profiles.length(), 6u);
  ASSERT_EQ(attack.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(attack.get(), BAD_PARAMETER);
  EXPECT_EQ(connectionsOf(modelUser), 0u);
}

}  // namespace
}  // namespace rtmtest
