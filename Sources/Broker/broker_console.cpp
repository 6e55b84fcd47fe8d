/*
 * Adapts the platform's console and account lookups to the broker. The watch ignores the name it
 * is given and only queues the block, which can then call nv_console_read for the current user.
 */
#include "Broker/broker_console.h"

#include "Platform/Console/console_user.h"

bool nv_console_read(uint32_t* uid) {
  if (uid == nullptr) return false;
  const std::optional<nv::console::ConsoleUser> user = nv::console::consoleUser();
  if (!user) return false;
  *uid = static_cast<uint32_t>(user->uid);
  return true;
}

bool nv_console_watch(const std::shared_ptr<nv::dispatch::Queue>& queue,
                      std::function<void()> block,
                      std::unique_ptr<nv::console::ConsoleWatcher>* watch) {
  if (!queue || !block || watch == nullptr) return false;
  auto watcher = std::make_unique<nv::console::ConsoleWatcher>(
      [queue, block = std::move(block)](const std::optional<std::string>&) {
        queue->async(block);
      });
  // *watch is assigned only after a successful start; on failure the caller's pointer keeps its
  // old value.
  if (!watcher->start()) return false;
  *watch = std::move(watcher);
  return true;
}

bool nv_coreaudio_host_uid_ok(uint32_t euid) {
  const std::optional<uid_t> host = nv::console::uidForName("_coreaudiod");
  return host.has_value() && *host != 0 && static_cast<uint32_t>(*host) == euid;
}
