// Internal to the XPC stand-in: the one event loop that reads and writes every socket of the
// transport in this process (listeners and connections), on one thread of its own, so that the
// number of connections costs no threads and no service queue ever waits on a socket. Nothing
// that runs here blocks: reads and writes are non-blocking, events go to the connections'
// target queues.
#pragma once

#include <asio/io_context.hpp>

namespace nv::xpc {

// The process's reactor, started on first use and never stopped. Any thread.
asio::io_context& reactor();

}  // namespace nv::xpc
