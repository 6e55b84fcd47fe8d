// The agent that asks the user to authenticate, run by the authority as a separate program for
// each question: the request goes to its standard input as one JSON object
//   {"right":..., "prompt":..., "group":..., "requester":..., "requester_uid":...}
// and its answer comes back on its standard output as one JSON object
//   {"result":"allow","user":"<who authenticated>"} | {"result":"deny"} | {"result":"cancel"}.
// Anything else, an exit status other than 0, or no answer within the time limit (the agent is
// then killed) counts as cancel.
//
// The program is the setting NUVRO_AUTHORIZATION_AGENT, else "agent" in
// <sysroot>/etc/nuvro-authorization/settings.json, else nuvro-authorization-agent beside the
// service's own executable. Any thread; each call runs its own child.
#pragma once

#include <chrono>
#include <filesystem>

#include "Platform/Authorization/authority.h"

namespace nv::authorization {

std::filesystem::path agentProgram();

AgentAnswer runAgent(const std::filesystem::path& program, const AgentRequest& request,
                     std::chrono::milliseconds limit = std::chrono::minutes(2));

// Reading and writing the two JSON forms (shared with the agent program).
std::string encodeRequest(const AgentRequest& request);
std::optional<AgentRequest> decodeRequest(std::string_view text);
std::string encodeAnswer(const AgentAnswer& answer);
AgentAnswer decodeAnswer(std::string_view text);

}  // namespace nv::authorization
