// The permission service served from the test's own process, in the system domain, with the
// consent agent that answers from its setting.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Platform/Privacy/PermissionService.h"
#include "Platform/Privacy/permission_client.h"
#include "Platform/Xpc/ObjectListener.h"

namespace nv::privacy::test {

// Fails the test (and returns null) when the service's name cannot be taken.
inline std::shared_ptr<xpc::ObjectListener> servePermissionsInProcess() {
  std::string error;
  std::shared_ptr<xpc::ObjectListener> listener =
      xpc::ObjectListener::forService(kPermissionService, xpc::Domain::system(), &error);
  EXPECT_TRUE(listener) << error;
  if (!listener) return nullptr;
  listener->setDelegate(
      std::make_shared<PermissionService>(std::make_shared<SettingConsentAgent>()));
  listener->resume();
  return listener;
}

}  // namespace nv::privacy::test
