// An application asking for the microphone: prints the status the permission service answers.
// With "status <identifier>": prints the status that application has for this user, as the
// service reads it (the store itself is root's alone).
#include <cstdio>
#include <cstring>
#include <future>

#include "Platform/Privacy/permission_client.h"

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "status") == 0) {
    std::printf("%d\n", static_cast<int>(nv::privacy::currentMicrophoneStatus(argv[2])));
    return 0;
  }
  std::promise<int> answer;
  nv::privacy::requestMicrophoneAccess([&answer](nv::privacy::MicrophoneStatus status) {
    answer.set_value(static_cast<int>(status));
  });
  std::printf("%d\n", answer.get_future().get());
  return 0;
}
