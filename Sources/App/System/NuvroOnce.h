// nuvroOnce: a completion that runs only on its first call, whichever thread calls first; later
// calls (and their arguments) are dropped. The completion runs outside the lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace nv::app {

template <typename... Args>
std::function<void(Args...)> nuvroOnce(std::function<void(Args...)> completion) {
  struct State {
    std::mutex mutex;
    bool done = false;
    std::function<void(Args...)> completion;
  };
  auto state = std::make_shared<State>();
  state->completion = std::move(completion);
  return [state](Args... args) {
    std::function<void(Args...)> run;
    {
      std::lock_guard lock(state->mutex);
      if (state->done) return;
      state->done = true;
      run = std::move(state->completion);
    }
    if (run) run(std::forward<Args>(args)...);
  };
}

}  // namespace nv::app
