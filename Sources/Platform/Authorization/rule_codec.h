// Rules and right names on the wire between the authorization client and the service: a rule
// travels as an XPC dictionary of the same keys and values. Shared by both sides so that they
// agree on what a well-formed rule is.
#pragma once

#include <optional>

#include "Platform/Authorization/authorization.h"
#include "Platform/Xpc/xpc_object.h"

namespace nv::authorization {

// Message keys and operations of the service's protocol.
namespace wire {
inline constexpr const char* kOp = "op";
inline constexpr const char* kStatus = "status";
inline constexpr const char* kHandle = "handle";
inline constexpr const char* kRights = "rights";
inline constexpr const char* kGranted = "granted";
inline constexpr const char* kFlags = "flags";
inline constexpr const char* kForm = "form";
inline constexpr const char* kRight = "right";
inline constexpr const char* kRule = "rule";
inline constexpr const char* kDescription = "description";
inline constexpr const char* kUid = "uid";

inline constexpr const char* kOpCreate = "create";
inline constexpr const char* kOpFromExternal = "from_external";
inline constexpr const char* kOpCopyRights = "copy_rights";
inline constexpr const char* kOpExternalize = "externalize";
inline constexpr const char* kOpFree = "free";
inline constexpr const char* kOpRightSet = "right_set";
inline constexpr const char* kOpRightGet = "right_get";
inline constexpr const char* kOpRightRemove = "right_remove";
inline constexpr const char* kOpCheck = "check";
}  // namespace wire

// Booleans, integers, reals and strings, and arrays and dictionaries of them. Nothing for data
// or dates, which no rule holds. Depth is bounded so hostile nesting cannot exhaust the stack.
std::optional<xpc::Object> ruleToXpc(const Rule& rule);
std::optional<Rule> ruleFromXpc(const xpc::Object& dictionary);

// Checks the types of the known keys (see authorization.h). Empty when valid, else what is wrong.
std::string ruleProblem(const Rule& rule);

}  // namespace nv::authorization
