// The interop report: what the initialised run knows about the agent and Samba.
#include "setup/interop_report.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "setup/run.h"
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

void displayInteropInfo(Run& run) {
  const HostFacts& host = run.host;
  if (run.params.json) {
    nlohmann::json report = {
        {"quorix",
         {{"realm", host.domain},
          {"ntlmDomain", host.ntlmDomain},
          {"host", host.hostName},
          {"shortHost", host.shortHostName},
          {"velapiMajorVersion", host.velapiMajorVersion}}},
        {"samba",
         {{"version", host.interop.sambaInfo.version},
          {"realm", host.interop.sambaInfo.realm},
          {"netbiosName", host.interop.sambaInfo.netbiosName}}},
        {"interop",
         {{"sambaVersionSupported", host.interop.sambaVersionSupported},
          {"sameRealm", host.interop.sameRealm},
          {"sharesMachineAccount", host.interop.sharesMachineAccount}}},
    };
    // Printed with what every run's result holds once the run has ended.
    run.report.document = report;
    return;
  }
  reportLine("Quorix Realm", host.domain);
  reportLine("Quorix NTLM Domain", host.ntlmDomain);
  reportLine("Quorix Host", host.hostName);
  reportLine("Quorix Short Host", host.shortHostName);
  reportLine("VELAPI Major Version", std::to_string(host.velapiMajorVersion));
  std::printf("\n");
  reportLine("Samba Version", host.interop.sambaInfo.version);
  reportLine("Samba Realm", host.interop.sambaInfo.realm);
  reportLine("Samba NetBIOS Name", host.interop.sambaInfo.netbiosName);
  std::printf("\n");
  reportLine("Samba Version Supported", kivo::yesNo(host.interop.sambaVersionSupported));
  reportLine("Samba and QRX in same Realm", kivo::yesNo(host.interop.sameRealm));
  reportLine("Samba and QRX share machine account", kivo::yesNo(host.interop.sharesMachineAccount));
  std::fflush(stdout);
}
