// A client of the authorization service for tests, run as any user. Reads commands from
// standard input, one a line, and answers each with one line "status <n>[ <extra>]":
//   create RIGHT FLAGS      a new authorization asking for RIGHT ("-": none); extra: the form in hex
//   copy RIGHT FLAGS        copyRights on the current authorization
//   internalize HEX         the current authorization becomes the session HEX names
//   check HEX RIGHT UID     the helper's check
//   set RIGHT CLASS         rightSet of a rule {"class": CLASS, "group": "admin"}
//   free FLAGS              frees the current authorization
// and ends at end of input. Keeping the process alive keeps its sessions alive.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "Platform/Authorization/authorization.h"

namespace auth = nv::authorization;

namespace {

std::string hex(const auth::ExternalForm& form) {
  std::string out;
  char buf[3];
  for (uint8_t b : form) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

auth::ExternalForm unhex(const std::string& text) {
  auth::ExternalForm form{};
  for (size_t i = 0; i < form.size() && 2 * i + 1 < text.size(); ++i) {
    form[i] = static_cast<uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
  }
  return form;
}

}  // namespace

int main() {
  auth::Authorization current;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    auth::OSStatus status = auth::kStatusInvalidSet;
    std::string extra;
    if (command == "create" || command == "copy") {
      std::string right;
      uint32_t flags = 0;
      in >> right >> flags;
      std::vector<std::string> rights;
      if (right != "-") rights.push_back(right);
      status = command == "create" ? auth::Authorization::create(rights, flags, &current)
                                   : current.copyRights(rights, flags);
      auth::ExternalForm form{};
      if (current.valid() && current.makeExternalForm(&form) == auth::kStatusOk) extra = hex(form);
    } else if (command == "internalize") {
      std::string text;
      in >> text;
      status = auth::Authorization::createFromExternalForm(unhex(text), &current);
    } else if (command == "check") {
      std::string text;
      std::string right;
      uid_t uid = 0;
      in >> text >> right >> uid;
      status = auth::checkRight(unhex(text), right, uid);
    } else if (command == "set") {
      std::string right;
      std::string cls;
      in >> right >> cls;
      status = auth::rightSet(right, auth::Rule{{"class", cls}, {"group", "admin"}}, "test");
    } else if (command == "free") {
      uint32_t flags = 0;
      in >> flags;
      status = current.free(flags);
    }
    std::cout << "status " << status << (extra.empty() ? "" : " " + extra) << std::endl;
  }
  return 0;
}
