// An application asking for the microphone: prints the status the permission service answers.
#include <cstdio>
#include <future>

#include "Platform/Privacy/permission_client.h"

int main() {
  std::promise<int> answer;
  nv::privacy::requestMicrophoneAccess([&answer](nv::privacy::MicrophoneStatus status) {
    answer.set_value(static_cast<int>(status));
  });
  std::printf("%d\n", answer.get_future().get());
  return 0;
}
