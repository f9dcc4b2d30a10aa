#pragma once
// The decoding of the agent's replies, as functions of the reply text that need no socket.
// Every reply is untrusted: anything malformed throws IOException, a refusal AgentException.
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "support/agent.h"

namespace kivo {
namespace protocol {

/// Deepest nesting of arrays and objects that a reply or the join state may have. The protocol's
/// deepest reply, a search result, is six levels deep (reply, result, objects, object,
/// attributes, values); the rest is room for later versions of the agent. Deeper text is refused
/// before it is parsed: copying, printing or comparing a parsed value recurses once per level.
constexpr std::size_t MAX_NESTING = 32;

/// True when JSON text opens more than limit arrays and objects inside one another, brackets
/// inside strings and after a NUL byte not counted, as nlohmann reads it. Linear in the text and
/// needs no valid JSON, so it can run first.
bool nestedDeeperThan(const std::string& text, std::size_t limit);

/// Throws IOException "Malformed reply from the agent: " + what.
[[noreturn]] void malformedReply(const std::string& what);

/// The result object of a reply body (the JSON text after the 4-byte length). A body longer
/// than LocalRpcSession::MAX_REPLY or nested deeper than MAX_NESTING is malformed. Throws
/// AgentException with the agent's reason when the reply reports a refusal.
nlohmann::json decodeReply(const std::string& body);

/// One directory object as a search or fetch result holds it.
boost::shared_ptr<ADObject> decodeObject(const nlohmann::json& object);
/// The objects of an ldapSearch result.
boost::shared_ptr<ADObjectList> decodeObjectList(const nlohmann::json& result);
/// The object of an ldapFetch result.
boost::shared_ptr<ADObject> decodeFetchedObject(const nlohmann::json& result);
/// The user or group of a getObject result.
boost::shared_ptr<KivoObj> decodeKivoObj(const nlohmann::json& result);
/// The name of a getNtlmDomain result.
std::string decodeName(const nlohmann::json& result);
/// The result code of a setMachinePassword result; larger codes become INT_MAX.
int decodeRc(const nlohmann::json& result);

}  // namespace protocol
}  // namespace kivo
