// nuvro-privacyd: the microphone permission service, a root launch daemon holding the Mach
// service com.nuvro.privacyd in the system domain (or, started by hand, listening there itself).
#include <cstdio>

#include "Platform/Dispatch/Queue.h"
#include "Platform/Log/log.h"
#include "Platform/Privacy/PermissionService.h"
#include "Platform/Privacy/permission_client.h"

int main() {
  nv::log::setProgramName("nuvro-privacyd");
  std::string error;
  std::shared_ptr<nv::xpc::ObjectListener> listener = nv::xpc::ObjectListener::forService(
      nv::privacy::kPermissionService, nv::xpc::Domain::system(), &error);
  if (!listener) {
    std::fprintf(stderr, "nuvro-privacyd: cannot listen: %s\n", error.c_str());
    return 1;
  }
  listener->setPeerLimits(nv::xpc::PeerLimits::forSmallRequests());
  listener->setDelegate(std::make_shared<nv::privacy::PermissionService>(
      std::make_shared<nv::privacy::SettingConsentAgent>()));
  listener->resume();
  nv::dispatch::dispatchMain();
}
