// Plays the app's side of the helper for the system test: the app's helper client, as the app
// creates it, driven by one command per line on standard input, one answer line per command.
//   authorize                         proceed | denied | unreachable
//   install <pkg> <manifest-text>     the reply text, or "none"
//   prepare                           the reply text, or "none"
//   remove <path> | finalize          true | false
#include <future>
#include <iostream>
#include <sstream>
#include <string>

#include "App/System/XpcHelperClient.h"

int main() {
  auto client = nv::app::XpcHelperClient::create();
  auto text = [](std::optional<std::string> reply) { return reply.value_or("none"); };
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, a, b;
    in >> cmd >> a >> b;
    std::promise<std::string> answer;
    auto done = answer.get_future();
    if (cmd == "authorize") {
      client->authorize([&answer](nv::app::HelperAuthorization r) {
        answer.set_value(r == nv::app::HelperAuthorization::proceed  ? "proceed"
                         : r == nv::app::HelperAuthorization::denied ? "denied"
                                                                     : "unreachable");
      });
    } else if (cmd == "install") {
      client->installSystemPkg(
          a, b, true, [&](std::optional<std::string> r) { answer.set_value(text(std::move(r))); });
    } else if (cmd == "prepare") {
      client->prepareForRemoval(
          true, [&](std::optional<std::string> r) { answer.set_value(text(std::move(r))); });
    } else if (cmd == "remove") {
      client->removeAppBundle(a, [&](bool ok) { answer.set_value(ok ? "true" : "false"); });
    } else if (cmd == "finalize") {
      client->finalizeRemoval([&](bool ok) { answer.set_value(ok ? "true" : "false"); });
    } else if (cmd == "quit") {
      break;
    } else {
      answer.set_value("unknown command");
    }
    std::cout << done.get() << std::endl;
  }
  return 0;
}
