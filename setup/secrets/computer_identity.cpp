// The identity of the host's computer object and of its domain, as the agent knows them.
#include "setup/samba_setup.h"
#include "support/agent.h"

namespace {

const char* const COMPUTER_ATTRIBUTES[] = {kivo::AD_CN,       kivo::AD_OBJECT_SID,      kivo::AD_USERNAME,
                                           kivo::AD_DNS_NAME, kivo::AD_OBJECT_CATEGORY, nullptr};
const char* const DOMAIN_ATTRIBUTES[] = {kivo::AD_CN, kivo::AD_OBJECT_SID, kivo::AD_USERNAME, kivo::AD_OBJECT_CATEGORY,
                                         nullptr};
constexpr int SUBTREE_SCOPE = 2;

}  // namespace

void SambaSetup::getComputerInfo() {
  progress("Looking for our computer object...");
  const std::string filter = "(samAccountName=" + shortHostName + "$)";
  const std::string base = kivo::DN::dnFromDomain(domain);
  try {
    kivo::LocalRpcSession session(kivo::AGENT_ENDPOINT, false, false);
    session.authenticateProcess();
    const auto found = session.ldapSearch(domain, filter, base, COMPUTER_ATTRIBUTES, SUBTREE_SCOPE, 0, false);
    if (!found || found->empty()) return;
    const kivo::ADObject& computer = *found->front();
    computerDn = computer[kivo::AD_DN];
    computerSid = computer.sid();
  } catch (const kivo::KIVOException& e) {
    THROW_SETUP(rc::COMPUTER_INFO_UNAVAILABLE, "Unable to get Computer Info (reason: %s)", e.what());
  }
  if (computerDn.empty()) return;
  checkOutsideValue("The distinguished name of the computer object", computerDn, kivo::ValueUse::Message,
                    rc::COMPUTER_INFO_UNAVAILABLE);
  progress("   Computer Object = %s", computerDn.c_str());
}

kivo::SID SambaSetup::getDomainSid() {
  progress("Looking up Domain SID...");
  try {
    kivo::LocalRpcSession session(kivo::AGENT_ENDPOINT, false, false);
    session.authenticateProcess();
    return session.ldapFetch(domain, kivo::DN::dnFromDomain(domain), DOMAIN_ATTRIBUTES, false)->sid();
  } catch (const kivo::KIVOException& e) {
    THROW_SETUP(rc::DOMAIN_SID_UNAVAILABLE, "Unable to get Domain SID (reason: %s)", e.what());
  }
}
