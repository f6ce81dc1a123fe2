/*
 * Tests the parameter side of the component base on components made by the test fixture. Defaults
 * come from the manager or the profile before the bind default, a second bind is refused, and a
 * remote update lands between execution cycles with all callbacks on one thread. Configuration
 * sets can be read, set all or nothing, added, activated and removed through the SDO interface.
 * Sets declared in the profile are listed after "default", and metadata sets cannot be activated.
 */
#include "rtm/data_flow_component_base.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "rtm/test_fixture.h"

namespace rtmtest {
namespace {

using namespace RTC;

std::string valueIn(const SDOPackage::ConfigurationSet& set, const std::string& name) {
  // "(absent)" lets a missing parameter fail a comparison instead of matching an empty value.
  return findProperty(set.configuration_data, name, "(absent)");
}

TEST(DataFlowComponentBaseTest, ParametersBindOverrideAndUpdateBetweenCycles) {
  TestComponent* c = create();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->label, "configured");  // -o conf.default.label on the manager
  EXPECT_DOUBLE_EQ(c->gain, 2.0);     // conf.default.gain of the profile beats the bind default
  int dummy = 9;
  // The name is already bound, so the bind is refused and `dummy` keeps 9.
  EXPECT_FALSE(c->bindParameter("gain", dummy, "1"));  // bound already
  EXPECT_EQ(dummy, 9);

  RTObject_var ref = c->getObjRef();
  // Activation starts the execution cycles that record each gain they see.
  ASSERT_EQ(activate(ref), RTC_OK);
  ASSERT_TRUE(configure(ref, "gain", "3.5"));
  // Polls until the latest cycle has seen the new gain of 3.5.
  ASSERT_TRUE(waitFor(
      [&] {
        std::lock_guard<std::mutex> lock(c->seenMutex);
        return !c->gainsSeen.empty() && c->gainsSeen.back() == 3.5;
      },
      30));
  {
    std::lock_guard<std::mutex> lock(c->seenMutex);
    // Every cycle saw one value or the other: the update landed between cycles.
    for (double g : c->gainsSeen) EXPECT_TRUE(g == 2.0 || g == 3.5) << g;
    EXPECT_TRUE(c->callbacksOnOneThread);
  }
  exitAndWait(c);
}

// The parameters as configuration sets, the way the configuration tools read and write them.
TEST(DataFlowComponentBaseTest, ConfigurationSetsReadSetAndActivate) {
  TestComponent* c = create();
  ASSERT_NE(c, nullptr);
  RTObject_var ref = c->getObjRef();
  SDOPackage::Configuration_var conf = ref->get_configuration();
  SDOPackage::ConfigurationSetList_var sets = conf->get_configuration_sets();
  ASSERT_EQ(sets->length(), 1u);
  EXPECT_STREQ(sets[0].id, "default");
  // The default set is expected to list six parameters with "gain" first.
  ASSERT_EQ(sets[0].configuration_data.length(), 6u);
  EXPECT_STREQ(sets[0].configuration_data[0].name, "gain");
  EXPECT_EQ(valueIn(sets[0], "gain"), "2.0");

  // Refused: a value that does not convert, an unknown name; all or nothing.
  EXPECT_FALSE(configure(ref, "gain", "fast"));
  EXPECT_FALSE(configure(ref, "nope", "1"));
  SDOPackage::ConfigurationSet_var active = conf->get_active_configuration_set();
  setProperty(active->configuration_data, "gain", "4");
  setProperty(active->configuration_data, "failActivation", "x");
  // The whole set is refused, so "gain" keeps 2.0 even though its "4" was listed first.
  EXPECT_THROW(conf->set_configuration_set_values(active.in()), SDOPackage::InvalidParameter);
  active = conf->get_active_configuration_set();
  EXPECT_EQ(valueIn(active, "gain"), "2.0");
  ASSERT_TRUE(configure(ref, "gain", "3.5"));
  active = conf->get_active_configuration_set();
  EXPECT_EQ(valueIn(active, "gain"), "3.5");

  // Unknown and nameless sets.
  EXPECT_THROW(SDOPackage::ConfigurationSet_var(conf->get_configuration_set("nothere")),
               SDOPackage::InternalError);
  EXPECT_THROW(conf->activate_configuration_set("nothere"), SDOPackage::InvalidParameter);
  SDOPackage::ConfigurationSet nameless;
  nameless.id = "";
  nameless.description = "";
  // A set with an empty id is refused.
  EXPECT_THROW(conf->set_configuration_set_values(nameless), SDOPackage::InvalidParameter);

  // A second set: activating it applies its values; the first keeps what it had.
  SDOPackage::ConfigurationSet fast;
  fast.id = "fast";
  fast.description = "quick";
  setProperty(fast.configuration_data, "gain", "7");
  ASSERT_TRUE(conf->add_configuration_set(fast));
  // Adding a set whose id already exists is refused.
  EXPECT_THROW(conf->add_configuration_set(fast), SDOPackage::InvalidParameter);
  ASSERT_TRUE(conf->activate_configuration_set("fast"));
  active = conf->get_active_configuration_set();
  EXPECT_STREQ(active->id, "fast");
  EXPECT_EQ(valueIn(active, "gain"), "7");
  SDOPackage::ConfigurationSet_var old = conf->get_configuration_set("default");
  // Activating "fast" applied 7 but left the "default" set holding the 3.5 set earlier.
  EXPECT_EQ(valueIn(old, "gain"), "3.5");
  // The active set cannot be removed; after switching back to "default" it can.
  EXPECT_THROW(conf->remove_configuration_set("fast"), SDOPackage::InvalidParameter);  // active
  ASSERT_TRUE(conf->activate_configuration_set("default"));
  std::string gain;
  ASSERT_TRUE(c->getParameter("gain", gain));
  EXPECT_EQ(gain, "3.5");
  EXPECT_TRUE(conf->remove_configuration_set("fast"));

  SDOPackage::ParameterList_var params = conf->get_configuration_parameters();
  // The component reports no configuration parameter descriptions.
  EXPECT_EQ(params->length(), 0u);
  exitAndWait(c);
}

// Sets declared in the profile (conf.<set>.<parameter>) are listed after "default"; the
// parameter descriptions editors read (sets whose names start with '_') cannot be activated.
TEST(DataFlowComponentBaseTest, ProfileSetsAreListedAndMetadataSetsCannotBeActivated) {
  // Alternating keys and values: the default, two metadata sets starting with '_', and an ordinary
  // set "slow".
  const char* const profileKeys[] = {"implementation_id",
                              "RtmTestMeta",
                              "type_name",
                              "RtmTestMeta",
                              "max_instance",
                              "1",
                              "conf.default.gain",
                              "2.0",
                              "conf.__widget__.gain",
                              "slider.0.5",
                              "conf.__constraints__.gain",
                              "0<=x<=10",
                              "conf.__widget__.label",
                              "text",
                              "conf.slow.gain",
                              "0.5",
                              ""};
  Properties profile(profileKeys);
  ASSERT_TRUE(
      Manager::instance().registerFactory(profile, createTestComponent, deleteTestComponent));
  TestComponent* c =
      dynamic_cast<TestComponent*>(Manager::instance().createComponent("RtmTestMeta"));
  ASSERT_NE(c, nullptr);
  RTObject_var ref = c->getObjRef();
  SDOPackage::Configuration_var conf = ref->get_configuration();
  SDOPackage::ConfigurationSetList_var sets = conf->get_configuration_sets();
  // Four sets in profile order after "default". The constraints set holds only "gain", the one
  // parameter given a constraint.
  ASSERT_EQ(sets->length(), 4u);
  const char* ids[] = {"default", "__widget__", "__constraints__", "slow"};
  for (CORBA::ULong i = 0; i < 4; ++i) EXPECT_STREQ(sets[i].id, ids[i]);
  EXPECT_EQ(valueIn(sets[1], "gain"), "slider.0.5");
  EXPECT_EQ(valueIn(sets[1], "label"), "text");
  EXPECT_EQ(valueIn(sets[2], "gain"), "0<=x<=10");
  EXPECT_EQ(sets[2].configuration_data.length(), 1u);

  for (const char* id : {"__widget__", "__constraints__"}) {
    SCOPED_TRACE(id);
    // Each activation is refused and "default" stays active.
    EXPECT_THROW(conf->activate_configuration_set(id), SDOPackage::InvalidParameter);
    SDOPackage::ConfigurationSet_var active = conf->get_active_configuration_set();
    EXPECT_STREQ(active->id, "default");
  }
  double gain = c->gain;
  EXPECT_DOUBLE_EQ(gain, 2.0);
  // "slow" is an ordinary set, so activating it applies its "0.5" to gain.
  ASSERT_TRUE(conf->activate_configuration_set("slow"));
  std::string text;
  ASSERT_TRUE(c->getParameter("gain", text));
  EXPECT_EQ(text, "0.5");
  exitAndWait(c);
}

}  // namespace
}  // namespace rtmtest
