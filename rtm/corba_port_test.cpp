#include "rtm/corba_port.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "rtm/test_fixture.h"

namespace rtmtest {
namespace {

using namespace RTC;

TEST(CorbaPortTest, ConsumerCallsProviderOnlyWhileConnected) {
  TestComponent* provider = create();
  TestComponent* user = create();
  ASSERT_TRUE(provider && user);
  AcceptModelService::OctetSeq name;
  name.length(3);
  name[0] = 'B';
  name[1] = 'o';
  name[2] = 'x';
  EXPECT_THROW(user->modelConsumer->setModel(name), CORBA::OBJECT_NOT_EXIST);

  RTObject_var rp = provider->getObjRef(), ru = user->getObjRef();
  PortService_var model = portOf(rp, "Model"), modelUser = portOf(ru, "ModelUser");
  std::string id;
  ASSERT_EQ(connectPorts(modelUser, model, &id), RTC_OK);
  ConnectorProfileList_var profiles = user->modelUserPort.get_connector_profiles();
  ASSERT_EQ(profiles->length(), 1u);
  EXPECT_EQ(findProperty(profiles[0].properties, "port.AcceptModelService.ModelAcceptor")
                .rfind("IOR:", 0),
            0u);
  EXPECT_EQ(user->modelConsumer->setModel(name), 1);
  EXPECT_EQ(provider->model.names(), std::vector<std::string>{"Box"});

  ASSERT_EQ(model->disconnect(id.c_str()), RTC_OK);
  EXPECT_FALSE(user->modelConsumer.isConnected());
  EXPECT_THROW(user->modelConsumer->setModel(name), CORBA::SystemException);
  exitAndWait(provider);
  exitAndWait(user);
}

}  // namespace
}  // namespace rtmtest
