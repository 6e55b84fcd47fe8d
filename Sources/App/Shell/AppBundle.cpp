/*
 * Finds the Info.plist belonging to an app's executable and reads the short version string out of
 * it with libplist, turning each failure along the way into an empty result.
 */
#include "App/Shell/AppBundle.h"

#include <plist/plist.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

namespace nv::shell {

std::filesystem::path infoPlistFor(const std::filesystem::path& executable) {
  // Works on the path text alone: Contents/MacOS/nuvro-app loses two components and gives
  // Contents/Info.plist.
  return executable.parent_path().parent_path() / "Info.plist";
}

std::optional<std::string> bundleShortVersion(const std::filesystem::path& infoPlist) {
  std::ifstream in(infoPlist, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (root == nullptr) return std::nullopt;
  // Frees the whole tree on every return below; `node` is part of that tree and must not be freed
  // on its own.
  std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
  if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
  plist_t node = plist_dict_get_item(root, "CFBundleShortVersionString");
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* value = nullptr;
  plist_get_string_val(node, &value);
  if (value == nullptr) return std::nullopt;
  std::string out(value);
  free(value);  // allocated by libplist with malloc
  return out;
}

}  // namespace nv::shell
