#pragma once
// The decoding of the agent's replies, as functions of the reply text that need no socket.
// Every reply is untrusted: anything malformed throws IOException, a refusal AgentException.
#include <boost/shared_ptr.hpp>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "support/agent.h"

namespace kivo {
namespace protocol {

/// Throws IOException "Malformed reply from the agent: " + what.
[[noreturn]] void malformedReply(const std::string& what);

/// The result object of a reply body (the JSON text after the 4-byte length). Throws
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
