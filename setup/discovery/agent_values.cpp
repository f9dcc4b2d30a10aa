// The values the agent gives, checked before anything is changed for where they are written.
#include <string>
#include <vector>

#include "setup/discovery/discovery_steps.h"
#include "setup/run.h"
#include "setup/setup_exceptions.h"
#include "support/outside_values.h"

namespace {

struct AgentValue {
  const char* field;
  const std::string& value;
  kivo::ValueUse use;
  int code;
};

// Each as the most demanding place it goes to allows, with the code of the step that writes it
// there: smb.conf takes the realm, the workgroup and the NetBIOS name; secrets.tdb keys take the
// host name besides them.
std::vector<AgentValue> agentValues(const HostFacts& host) {
  return {
      {"The agent's setting domain", host.domain, kivo::ValueUse::DnsName, rc::SMB_CONF_MERGE_FAILED},
      {"The agent's NTLM domain name", host.ntlmDomain, kivo::ValueUse::NetbiosName, rc::SMB_CONF_MERGE_FAILED},
      {"The host's NetBIOS name", host.shortHostName, kivo::ValueUse::NetbiosName, rc::SMB_CONF_MERGE_FAILED},
      {"The agent's setting host", host.hostName, kivo::ValueUse::DnsName, rc::WRITE_SID_FAILED},
  };
}

}  // namespace

void discovery::checkAgentValues(const Run& run) {
  for (const AgentValue& value : agentValues(run.host))
    checkOutsideValue(value.field, value.value, value.use, value.code);
}

bool discovery::agentValuesUsable(const Run& run) {
  for (const AgentValue& value : agentValues(run.host))
    if (!kivo::valueRefusal(value.use, value.value).empty()) return false;
  return true;
}

void discovery::warnAboutAgentValues(Run& run) {
  for (const AgentValue& value : agentValues(run.host)) {
    const std::string why = kivo::valueRefusal(value.use, value.value);
    if (why.empty()) continue;
    run.warn(kivo::Logger::WARNING,
             "Warning: %s \"%s\" cannot be used: %s; -c, --check, -p and -E refuse to run with it", value.field,
             kivo::printable(value.value).c_str(), why.c_str());
  }
}

void discovery::checkOutsideValue(const char* field, const std::string& value, kivo::ValueUse use, int code) {
  const std::string why = kivo::valueRefusal(use, value);
  if (why.empty()) return;
  THROW_SETUP(code, "%s \"%s\" cannot be used: %s", field, kivo::printable(value).c_str(), why.c_str());
}
