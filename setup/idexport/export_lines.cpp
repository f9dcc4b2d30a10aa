#include "setup/idexport/export_lines.h"

#include "support/agent.h"
#include "support/text.h"

namespace idexport {

std::string userLine(const std::string& name, unsigned uid, unsigned gid, const std::string& home,
                     const std::string& shell) {
  std::string line;
  line.reserve(2 * name.size() + home.size() + shell.size() + 32);
  line.append(name).append(":x:").append(std::to_string(uid)).append(":").append(std::to_string(gid));
  line.append(":").append(name).append(":").append(home).append(":").append(shell).append("\n");
  return line;
}

std::string groupLine(const std::string& name, const std::string& gidText, const std::string& members) {
  std::string line;
  line.reserve(name.size() + gidText.size() + members.size() + 8);
  line.append(name).append(":x:").append(gidText).append(":").append(members).append("\n");
  return line;
}

std::string groupName(const std::string& agentName) {
  const std::size_t slash = agentName.rfind('/');
  return slash == std::string::npos ? agentName : agentName.substr(slash + 1);
}

std::string joinMembers(const std::vector<std::string>& members) {
  std::string joined;
  for (const std::string& member : members) {
    if (!joined.empty()) joined.push_back(',');
    joined.append(member);
  }
  return joined;
}

unsigned nobodyGid(const std::string& setting) { return setting.empty() ? DEFAULT_NOBODY_GID : kivo::atoui(setting); }

unsigned primaryGroup(unsigned userGid, unsigned nobody, kivo::SID userSid,
                      const std::map<std::string, std::string>& sidToId) {
  if (userGid != nobody) return userGid;
  userSid.setObjectRid(kivo::WELL_KNOWN_RID::DOMAIN_USERS);
  const auto mapped = sidToId.find(userSid.toMSString());
  if (mapped == sidToId.end()) return userGid;
  // "GID 501" less its first four characters, as the scan cuts keys.
  return kivo::atoui(mapped->second.substr(4));
}

std::string expandSegment(const std::string& segment, const std::string& name, const std::string& workgroup) {
  if (segment.empty()) return "";
  if (segment == "%D") return "/" + workgroup;
  if (segment == "%U") return "/" + name;
  return "/" + segment;
}

}  // namespace idexport
