// The interop report: what the initialised run knows about the agent and Samba.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "setup/samba_setup.h"
#include "support/outside_values.h"
#include "support/text.h"

namespace {

constexpr std::size_t LABEL_WIDTH = 29;

void reportLine(const char* label, const std::string& value) {
  std::string line = label;
  line.append(line.size() < LABEL_WIDTH ? LABEL_WIDTH - line.size() : 1, ' ');
  std::printf("%s= %s\n", line.c_str(), kivo::printable(value).c_str());
}

}  // namespace

void SambaSetup::displayInteropInfo() {
  if (params != nullptr && params->json) {
    const nlohmann::json report = {
        {"quorix",
         {{"realm", domain},
          {"ntlmDomain", ntlmDomain},
          {"host", hostName},
          {"shortHost", shortHostName},
          {"velapiMajorVersion", velapiMajorVersion}}},
        {"samba",
         {{"version", interop.sambaInfo.version},
          {"realm", interop.sambaInfo.realm},
          {"netbiosName", interop.sambaInfo.netbiosName}}},
        {"interop",
         {{"sambaVersionSupported", interop.sambaVersionSupported},
          {"sameRealm", interop.sameRealm},
          {"sharesMachineAccount", interop.sharesMachineAccount}}},
    };
    // Invalid UTF-8 in a name is replaced, never a reason for no report.
    std::printf("%s\n", report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    std::fflush(stdout);
    return;
  }
  reportLine("Quorix Realm", domain);
  reportLine("Quorix NTLM Domain", ntlmDomain);
  reportLine("Quorix Host", hostName);
  reportLine("Quorix Short Host", shortHostName);
  reportLine("VELAPI Major Version", std::to_string(velapiMajorVersion));
  std::printf("\n");
  reportLine("Samba Version", interop.sambaInfo.version);
  reportLine("Samba Realm", interop.sambaInfo.realm);
  reportLine("Samba NetBIOS Name", interop.sambaInfo.netbiosName);
  std::printf("\n");
  reportLine("Samba Version Supported", kivo::yesNo(interop.sambaVersionSupported));
  reportLine("Samba and QRX in same Realm", kivo::yesNo(interop.sameRealm));
  reportLine("Samba and QRX share machine account", kivo::yesNo(interop.sharesMachineAccount));
  std::fflush(stdout);
}
