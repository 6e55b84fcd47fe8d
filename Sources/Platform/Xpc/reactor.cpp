#include "Platform/Xpc/reactor.h"

#include <pthread.h>

#include <asio/executor_work_guard.hpp>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace nv::xpc {
namespace {

struct Reactor {
  Reactor() {
    try {
      std::thread([this] {
        pthread_setname_np(pthread_self(), "nv-xpc-reactor");
        context.run();
      }).detach();
    } catch (const std::system_error&) {
      std::fprintf(stderr, "xpc: cannot start the reactor thread\n");
      std::abort();
    }
  }
  asio::io_context context;  // no hint of 1: posts from inside would overtake earlier ones
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
};

}  // namespace

asio::io_context& reactor() {
  static Reactor* r = new Reactor();  // never destroyed: sockets may be served until exit
  return r->context;
}

}  // namespace nv::xpc
