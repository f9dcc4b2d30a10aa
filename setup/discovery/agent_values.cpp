// The values the agent gives, checked before anything is changed for where they are written.
#include <string>

#include "setup/discovery/discovery_steps.h"
#include "setup/run.h"
#include "setup/setup_exceptions.h"
#include "support/outside_values.h"

void discovery::checkAgentValues(Run& run) {
  // Each as the most demanding place it goes to allows, with the code of the step that writes
  // it there: smb.conf takes the realm, the workgroup and the NetBIOS name; secrets.tdb keys take
  // the host name besides them. Nothing has been changed yet.
  const HostFacts& host = run.host;
  checkOutsideValue("The agent's setting domain", host.domain, kivo::ValueUse::DnsName, rc::SMB_CONF_MERGE_FAILED);
  checkOutsideValue("The agent's NTLM domain name", host.ntlmDomain, kivo::ValueUse::NetbiosName,
                    rc::SMB_CONF_MERGE_FAILED);
  checkOutsideValue("The host's NetBIOS name", host.shortHostName, kivo::ValueUse::NetbiosName,
                    rc::SMB_CONF_MERGE_FAILED);
  checkOutsideValue("The agent's setting host", host.hostName, kivo::ValueUse::DnsName, rc::WRITE_SID_FAILED);
}

void discovery::checkOutsideValue(const char* field, const std::string& value, kivo::ValueUse use, int code) {
  const std::string why = kivo::valueRefusal(use, value);
  if (why.empty()) return;
  THROW_SETUP(code, "%s \"%s\" cannot be used: %s", field, kivo::printable(value).c_str(), why.c_str());
}
