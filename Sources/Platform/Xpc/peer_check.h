// The code check of a connection's peer, for services that hand out something privileged: the
// process that connected and every process that now holds its end of the socket must satisfy
// the requirement and show no injected code (CodeSign/code.h validatePeerHolders). Call it when
// the connection is accepted and again right before the privileged reply.
#pragma once

#include <string>
#include <string_view>

#include "Platform/Xpc/ObjectConnection.h"
#include "Platform/Xpc/xpc_connection.h"

namespace nv::xpc {

// true when the peer passes; else false with *errorText set (validatePeer's texts). Any thread;
// reads /proc (a service running as root sees every holder).
bool checkPeer(const Connection& connection, std::string_view requirementText,
               std::string* errorText);
bool checkPeer(const ObjectConnection& connection, std::string_view requirementText,
               std::string* errorText);

}  // namespace nv::xpc
