/*
 * Checks that a consumer reaches its provider through connected ports only while the connection
 * stands, and that the connector properties carry the provider's reference under two keys. It also
 * checks that the "required" key can point a consumer at a provider key of another name or leave
 * it unset, that the IDL type codes have the expected repository identifiers and array lengths,
 * and that two services can share one pair of bare ports.
 */
#include "rtm/corba_port.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "idl/camera_info_service.hh"
#include "idl/image_info_service.hh"
#include "idl/service_port.hh"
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
  // Before any connection the consumer holds no object, so the call fails with OBJECT_NOT_EXIST
  // instead of reaching the provider.
  EXPECT_THROW(user->modelConsumer->setModel(name), CORBA::OBJECT_NOT_EXIST);

  RTObject_var rp = provider->getObjRef(), ru = user->getObjRef();
  PortService_var model = portOf(rp, "Model"), modelUser = portOf(ru, "ModelUser");
  std::string id;
  // connectPorts writes the new connector's id into `id`, which each later disconnect needs.
  ASSERT_EQ(connectPorts(modelUser, model, &id), RTC_OK);
  // The provider's reference under both key forms.
  ConnectorProfileList_var profiles = user->modelUserPort.get_connector_profiles();
  ASSERT_EQ(profiles->length(), 1u);
  const std::string ior =
      findProperty(profiles[0].properties, "port.AcceptModelService.ModelAcceptor");
  // rfind with position 0 only matches at the start, so this checks that the value begins with
  // "IOR:", the prefix of a stringified object reference.
  EXPECT_EQ(ior.rfind("IOR:", 0), 0u);
  EXPECT_EQ(findProperty(profiles[0].properties,
                         provider->getInstanceName() +
                             ".port.Model.provided.AcceptModelService.ModelAcceptor"),
            ior);
  // Once connected, the call crosses to the provider, which records the name, so its model list
  // now holds "Box".
  EXPECT_EQ(user->modelConsumer->setModel(name), 1);
  EXPECT_EQ(provider->model.names(), std::vector<std::string>{"Box"});

  // The disconnect goes through the provider's port, yet it also clears the consumer on the user's
  // side; a later call then fails with a system exception.
  ASSERT_EQ(model->disconnect(id.c_str()), RTC_OK);
  EXPECT_FALSE(user->modelConsumer.isConnected());
  EXPECT_THROW(user->modelConsumer->setModel(name), CORBA::SystemException);

  // A tool pairs interfaces of different names through the consumer's "required" key, which
  // names the provider's key; "nil" leaves the consumer unset.
  const std::string required =
      user->getInstanceName() + ".port.ModelUser.required.AcceptModelService.ModelAcceptor";
  const std::string provided =
      provider->getInstanceName() + ".port.Model.provided.AcceptModelService.ModelAcceptor";
  // The extra connector property maps the consumer's required key to the provider's provided key,
  // and with it the consumer is connected again.
  ASSERT_EQ(connectPorts(modelUser, model, &id, {{required, provided}}), RTC_OK);
  EXPECT_TRUE(user->modelConsumer.isConnected());
  // Each connection is taken down before the next, so the same port pair can connect again and
  // `id` can be reused.
  ASSERT_EQ(model->disconnect(id.c_str()), RTC_OK);
  ASSERT_EQ(connectPorts(modelUser, model, &id, {{required, "nil"}}), RTC_OK);
  EXPECT_FALSE(user->modelConsumer.isConnected());
  ASSERT_EQ(model->disconnect(id.c_str()), RTC_OK);
  exitAndWait(provider);
  exitAndWait(user);
}

// Each identifier has the form "IDL:<scope>/<name>:1.0", where the scope is the enclosing
// interface for nested types.
TEST(ServiceInterfacesTest, RepositoryIdentifiers) {
  struct Case {
    CORBA::TypeCode_ptr tc;
    const char* id;
  } cases[] = {
      {_tc_CameraInfoService, "IDL:CameraInfoService:1.0"},
      {CameraInfoService::_tc_IntrinsicParameter, "IDL:CameraInfoService/IntrinsicParameter:1.0"},
      {CameraInfoService::_tc_DistortionParameter, "IDL:CameraInfoService/DistortionParameter:1.0"},
      {_tc_StereoCameraInfoService, "IDL:StereoCameraInfoService:1.0"},
      {StereoCameraInfoService::_tc_ExtrinsicParameter,
       "IDL:StereoCameraInfoService/ExtrinsicParameter:1.0"},
      {_tc_ImageInfoService, "IDL:ImageInfoService:1.0"},
      {_tc_ObjectInfoService, "IDL:ObjectInfoService:1.0"},
      {ObjectInfoService::_tc_ObjectPose, "IDL:ObjectInfoService/ObjectPose:1.0"},
      {_tc_AcceptModelService, "IDL:AcceptModelService:1.0"},
      {AcceptModelService::_tc_OctetSeq, "IDL:AcceptModelService/OctetSeq:1.0"},
      {ServicePort::_tc_ServiceException, "IDL:ServicePort/ServiceException:1.0"},
  };
  for (const auto& c : cases) EXPECT_STREQ(c.tc->id(), c.id);
  struct Array {
    CORBA::TypeCode_ptr tc;
    CORBA::ULong length;
  } arrays[] = {{CameraInfoService::_tc_IntrinsicParameter, 6},
                {CameraInfoService::_tc_DistortionParameter, 5},
                {StereoCameraInfoService::_tc_ExtrinsicParameter, 12},
                {ObjectInfoService::_tc_ObjectPose, 12}};
  for (const auto& a : arrays) {
    // For each of the four typedefs, content_type() gives the array type code, and its length is
    // the element count. The streamed id names the failing case.
    CORBA::TypeCode_var array = a.tc->content_type();
    EXPECT_EQ(array->length(), a.length) << a.tc->id();
  }
}

// Servant with fixed answers, so the test can check that values and return codes cross the
// connection. The array parameter decays to a pointer, so the writes reach the caller's array.
// false and true are returned on purpose, to show that the return value travels apart from the
// filled array.
class CameraInfoServiceSVC_impl : public virtual POA_CameraInfoService,
                                  public virtual PortableServer::RefCountServantBase {
 public:
  CORBA::Boolean getIntrinsicParameter(CameraInfoService::IntrinsicParameter p) override {
    for (int i = 0; i < 6; ++i) p[i] = 100.0 + i;
    return false;
  }
  CORBA::Boolean getDistortionParameter(CameraInfoService::DistortionParameter p) override {
    for (int i = 0; i < 5; ++i) p[i] = -0.1 * i;
    return true;
  }
};

class ImageInfoServiceSVC_impl : public virtual POA_ImageInfoService,
                                 public virtual PortableServer::RefCountServantBase {
 public:
  // 40000 does not fit a 16-bit short; 40000 - 65536 = -25536 is the value the same bits take as a
  // signed short.
  CORBA::Short getImageWidth() override { return static_cast<CORBA::Short>(40000 - 65536); }
  CORBA::Short getImageHeight() override { return 480; }
  CORBA::Short getPixelFormat() override { return 3; }
};

TEST(CorbaPortTest, CameraServicesTravelThroughOnePort) {
  CameraInfoServiceSVC_impl camera;
  ImageInfoServiceSVC_impl image;
  CorbaPort provider("CamInfo"), user("CamInfoUser");
  ASSERT_TRUE(provider.registerProvider("CameraInfoService", "CameraInfoService", camera));
  ASSERT_TRUE(provider.registerProvider("ImageInfoService", "ImageInfoService", image));
  // A second registration under a name already used is refused.
  EXPECT_FALSE(provider.registerProvider("ImageInfoService", "ImageInfoService", image));
  CorbaConsumer<CameraInfoService> cameraUser;
  CorbaConsumer<ImageInfoService> imageUser;
  ASSERT_TRUE(user.registerConsumer("CameraInfoService", "CameraInfoService", cameraUser));
  ASSERT_TRUE(user.registerConsumer("ImageInfoService", "ImageInfoService", imageUser));
  // Bare ports without a component are activated directly on the manager's POA.
  PortableServer::POA_var poa = Manager::instance().getPOA();
  provider.activate(poa);
  user.activate(poa);
  PortService_var p = provider.getPortRef(), u = user.getPortRef();
  std::string id;
  ASSERT_EQ(connectPorts(u, p, &id), RTC_OK);

  // Zeros and ones go in so the checks below prove that the remote call overwrote every element.
  CameraInfoService::IntrinsicParameter fc = {0, 0, 0, 0, 0, 0};
  CameraInfoService::DistortionParameter kc = {1, 1, 1, 1, 1};
  EXPECT_FALSE(cameraUser->getIntrinsicParameter(fc));
  EXPECT_TRUE(cameraUser->getDistortionParameter(kc));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(fc[i], 100.0 + i);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(kc[i], -0.1 * i);
  int width = imageUser->getImageWidth();  // 40000 does not fit a short: it arrives negative
  EXPECT_EQ(width, 40000 - 65536);
  EXPECT_EQ(imageUser->getPixelFormat(), 3);

  ASSERT_EQ(p->disconnect(id.c_str()), RTC_OK);
  // After the disconnect the consumer no longer holds the provider, so the call fails with
  // OBJECT_NOT_EXIST.
  EXPECT_THROW(imageUser->getImageHeight(), CORBA::OBJECT_NOT_EXIST);
  // The ports are deactivated while the servants `camera` and `image` still exist. Being declared
  // first, they are destroyed last.
  user.deactivate();
  provider.deactivate();
}

}  // namespace
}  // namespace rtmtest
