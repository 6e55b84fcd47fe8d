// What can soundly be read from a damaged XML property list whose root is a dictionary: the
// complete key/value pairs of the root that come before the damage (a file cut short, or bytes
// spoiled from some point on). A candidate end is found by scanning the tags, the document is
// closed there and handed to the property-list parser, so every pair kept has passed the same
// parser as a whole file; a pair whose value is cut, or any pair after the damage, is dropped.
// Binary property lists carry their offset table at the end, so nothing of a damaged one can
// be read. Pure; any thread.
#pragma once

#include <string_view>

#include "Platform/Preferences/plist_value.h"

namespace nv::plist {

// The root dictionary's complete pairs before the damage; empty when none can be read.
Dictionary salvageDictionary(std::string_view bytes);

}  // namespace nv::plist
