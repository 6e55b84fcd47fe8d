// The code check of a connection's peer, for services that hand out something privileged. It
// judges the sender of the request being handled: an accepted connection takes messages only
// from the process that connected, pinned before it could send (see Connection::peerUnchanged),
// so the check is that this process still runs the program it ran when pinned, that the program
// satisfies the requirement, and that it shows no injected code (CodeSign/code.h
// validatePeerProcess). Call it for every privileged request, right before the reply.
#pragma once

#include <string>
#include <string_view>

#include "Platform/Xpc/ObjectConnection.h"
#include "Platform/Xpc/xpc_connection.h"

namespace nv::xpc {

// true when the peer passes; else false with *errorText set (validatePeer's texts; a process that
// exec'ed since it connected, or is gone: "SecCodeCopyGuestWithAttributes: OSStatus=-67065 ...").
// Any thread; reads /proc.
bool checkPeer(const Connection& connection, std::string_view requirementText,
               std::string* errorText);
bool checkPeer(const ObjectConnection& connection, std::string_view requirementText,
               std::string* errorText);

// The check of each later request of a peer that passed checkPeer when it was accepted: it is
// still the pinned process running the executable it was checked with (same file, so its
// signature need not be read again: the app may since have removed its own bundle) and shows no
// injected code. Texts as checkPeer's.
bool checkPeerUnchanged(const ObjectConnection& connection, std::string* errorText);

}  // namespace nv::xpc
