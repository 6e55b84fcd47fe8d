/*
 * Turns app-service calls into requests to the service manager, and its replies into a Status or
 * an SMError. An object holds just the plist and bundle paths, so the registration state comes
 * from the manager at each call. The paths are sent as built, without a check here that they
 * exist.
 */
#include "Platform/Launchd/AppService.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "Platform/Launchd/control_protocol.h"

namespace nv::launchd {
namespace {

SMError toError(const Reply& r) {
  SMError e;
  if (r.status == kStatusOk) return e;
  // An unreachable manager gets the service-unavailable code; other failing statuses pass through
  // unchanged as error codes.
  e.code = r.status == kStatusNoManager ? kSMErrorServiceUnavailable : r.status;
  e.description = r.err.empty() ? "error " + std::to_string(r.status) : r.err;
  while (!e.description.empty() && e.description.back() == '\n') e.description.pop_back();
  return e;
}

std::filesystem::path ownBundle() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  // From /Apps/Nuvro.app/Contents/MacOS/nuvro the three steps drop the program, MacOS and
  // Contents, leaving /Apps/Nuvro.app.
  return exe.parent_path().parent_path().parent_path();
}

}  // namespace

AppService AppService::daemon(std::string plistName, std::filesystem::path bundle) {
  std::filesystem::path plist = bundle / "Contents/Library/LaunchDaemons" / plistName;
  return AppService(std::move(plist), std::move(bundle));
}

AppService AppService::daemon(std::string plistName) {
  return daemon(std::move(plistName), ownBundle());
}

AppService::Status AppService::status() const {
  Reply r = sendRequest({"sm-status", plist_.string(), bundle_.string()});
  // The state is a single digit, so "1" gives Enabled; a failed request or other text becomes the
  // unknown value -1.
  if (r.status != kStatusOk || r.out.size() != 1 || r.out[0] < '0' || r.out[0] > '3')
    return static_cast<Status>(-1);
  return static_cast<Status>(r.out[0] - '0');
}

SMError AppService::registerService() const {
  return toError(sendRequest({"sm-register", plist_.string(), bundle_.string()}));
}

SMError AppService::unregisterService() const {
  return toError(sendRequest({"sm-unregister", plist_.string(), bundle_.string()}));
}

SMError AppService::setApproval(const std::string& label, bool approved) {
  return toError(sendRequest({"sm-approve", label, approved ? "on" : "off"}));
}

}  // namespace nv::launchd
