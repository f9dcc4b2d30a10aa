// The identity of the host's computer object and of its domain, as the agent knows them.
#include "setup/discovery/discovery_steps.h"
#include "setup/files/file_steps.h"
#include "setup/run.h"
#include "setup/secrets/secrets_steps.h"
#include "setup/setup_exceptions.h"
#include "support/agent.h"

namespace {

const char* const COMPUTER_ATTRIBUTES[] = {kivo::AD_CN,       kivo::AD_OBJECT_SID,      kivo::AD_USERNAME,
                                           kivo::AD_DNS_NAME, kivo::AD_OBJECT_CATEGORY, nullptr};
const char* const DOMAIN_ATTRIBUTES[] = {kivo::AD_CN, kivo::AD_OBJECT_SID, kivo::AD_USERNAME, kivo::AD_OBJECT_CATEGORY,
                                         nullptr};
constexpr int SUBTREE_SCOPE = 2;

}  // namespace

void secrets::getComputerInfo(Run& run) {
  run.progress("Looking for our computer object...");
  const std::string filter = "(samAccountName=" + run.host.shortHostName + "$)";
  const std::string base = kivo::DN::dnFromDomain(run.host.domain);
  try {
    kivo::LocalRpcSession session(kivo::AGENT_ENDPOINT, false, false);
    session.authenticateProcess();
    const auto found = session.ldapSearch(run.host.domain, filter, base, COMPUTER_ATTRIBUTES, SUBTREE_SCOPE, 0, false);
    if (!found || found->empty()) return;
    const kivo::ADObject& computer = *found->front();
    run.host.computerDn = computer[kivo::AD_DN];
    run.host.computerSid = computer.sid();
  } catch (const kivo::KIVOException& e) {
    THROW_SETUP(rc::COMPUTER_INFO_UNAVAILABLE, "Unable to get Computer Info (reason: %s)", e.what());
  }
  if (run.host.computerDn.empty()) return;
  discovery::checkOutsideValue("The distinguished name of the computer object", run.host.computerDn,
                               kivo::ValueUse::Message, rc::COMPUTER_INFO_UNAVAILABLE);
  run.progress("   Computer Object = %s", run.host.computerDn.c_str());
}

kivo::SID secrets::getDomainSid(Run& run) {
  run.progress("Looking up Domain SID...");
  try {
    kivo::LocalRpcSession session(kivo::AGENT_ENDPOINT, false, false);
    session.authenticateProcess();
    return session.ldapFetch(run.host.domain, kivo::DN::dnFromDomain(run.host.domain), DOMAIN_ATTRIBUTES, false)->sid();
  } catch (const kivo::KIVOException& e) {
    THROW_SETUP(rc::DOMAIN_SID_UNAVAILABLE, "Unable to get Domain SID (reason: %s)", e.what());
  }
}
