// A client of the helper for the system tests, playing the app: it reads one command per line on
// standard input and prints one answer line for each.
//   ping | enumerate                        the open calls; the reply text
//   authorize                               obtains the administrator right (the agent answers);
//                                           prints the status; the form is kept for later calls
//   unauthorized                            a fresh authorization holding no right
//   form <hex>                              sends these bytes as the authorization from now on
//   showform                                prints the kept form in hex
//   prepare | finalize | remove <path> | install <pkg> <manifest>
//                                           the authorized calls with the kept form, accepting
//                                           an audio interruption
//   install-noaccept <pkg> <manifest>       the install without accepting it
//   legacy-prepare                          the same call without an authorization
// A call that fails in transport prints "error: <kind> <description>".
#include <cstdio>
#include <future>
#include <iostream>
#include <sstream>
#include <string>

#include "Helper/NuvroHelperXPC.h"
#include "Platform/Authorization/authorization.h"
#include "Platform/Xpc/xpc_connection.h"

namespace {

namespace auth = nv::authorization;

std::string hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char buf[3];
  for (uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

std::vector<uint8_t> unhex(const std::string& text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::vector<uint8_t> formBytes(const auth::Authorization& a) {
  auth::ExternalForm form{};
  a.makeExternalForm(&form);
  return {form.begin(), form.end()};
}

}  // namespace

int main() {
  auto connection = nv::xpc::ObjectConnection::connectToService(nv::kNuvroHelperMachService,
                                                                nv::xpc::kConnectionPrivileged);
  connection->setRemoteInterface(nv::nuvroHelperInterface());
  connection->resume();
  std::shared_ptr<std::promise<std::string>> pending;
  std::mutex mutex;
  auto deliver = [&](const std::string& line) {
    std::lock_guard g(mutex);
    if (pending) pending->set_value(line);
    pending.reset();
  };
  nv::NuvroHelperProxy helper(connection->remoteProxy([&](const nv::xpc::CallError& e) {
    deliver("error: " + std::to_string(int(e.kind)) + " " + e.description);
  }));
  auto text = [&](std::string v) { deliver(v); };
  auto flag = [&](bool v) { deliver(v ? "true" : "false"); };

  auth::Authorization authorization;
  std::vector<uint8_t> form;
  std::string line;
  std::cout << "ready" << std::endl;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, a, b;
    in >> cmd >> a >> b;
    if (cmd == "quit") break;
    if (cmd == "authorize" || cmd == "unauthorized") {
      const std::vector<std::string> rights =
          cmd == "authorize" ? std::vector<std::string>{nv::kNuvroAdminRight} : std::vector<std::string>{};
      const auth::OSStatus s = auth::Authorization::create(
          rights, auth::kFlagInteractionAllowed | auth::kFlagExtendRights, &authorization);
      form = formBytes(authorization);
      std::cout << "status " << s << std::endl;
      continue;
    }
    if (cmd == "form") {
      form = unhex(a);
      std::cout << "ok" << std::endl;
      continue;
    }
    if (cmd == "showform") {
      std::cout << hex(form) << std::endl;
      continue;
    }
    auto p = std::make_shared<std::promise<std::string>>();
    auto answer = p->get_future();
    {
      std::lock_guard g(mutex);
      pending = p;
    }
    if (cmd == "ping") {
      helper.ping(text);
    } else if (cmd == "enumerate") {
      helper.enumerateActiveGuiDomains(text);
    } else if (cmd == "prepare") {
      helper.prepareForRemoval(form, true, text);
    } else if (cmd == "legacy-prepare") {
      helper.prepareForRemoval(true, text);
    } else if (cmd == "finalize") {
      helper.finalizeRemoval(form, flag);
    } else if (cmd == "remove") {
      helper.removeAppBundle(form, a, flag);
    } else if (cmd == "install" || cmd == "install-noaccept") {
      helper.installSystemPkg(form, a, b, cmd == "install", text);
    } else {
      deliver("unknown command");
    }
    std::cout << answer.get() << std::endl;
  }
  connection->invalidate();
  return 0;
}
