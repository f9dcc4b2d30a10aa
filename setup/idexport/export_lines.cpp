#include "setup/idexport/export_lines.h"

#include <climits>
#include <string_view>

#include "support/agent.h"
#include "support/outside_values.h"
#include "support/text.h"

namespace idexport {
namespace {

// The ID that the system's calls take as "no ID" ((uid_t) -1).
constexpr unsigned NO_ID = UINT_MAX;

}  // namespace

void checkField(const char* what, const std::string& text) {
  // Nearly every field holds none of what is refused: one pass over its bytes clears it.
  bool plain = true;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    plain = plain && byte >= 0x20 && byte != 0x7F && c != ':';
  }
  if (plain) return;
  for (const char c : text) {
    const char* why = nullptr;
    if (c == ':') why = "a \":\"";
    if (c == '\n' || c == '\r') why = "a line end";
    if (c == '\0') why = "a zero byte";
    if (why == nullptr && kivo::firstControlCharacter(std::string(1, c)) == 0) why = "a control character";
    if (why != nullptr) throw UnexportableEntry(std::string("the ") + what + " holds " + why);
  }
}

void checkName(const std::string& name) {
  checkField("name", name);
  if (!name.empty() && (name[0] == '+' || name[0] == '-' || name[0] == '@'))
    throw UnexportableEntry("the name \"" + kivo::printable(name) + "\" begins with \"" + name[0] +
                            "\", which the password and group files read as compat syntax");
  if (!name.empty() && name.find_first_not_of('.') == std::string::npos)
    throw UnexportableEntry("the name \"" + name + "\" is only dots");
}

void checkHomeDir(const std::string& home) {
  checkField("home directory", home);
  auto shown = [&home]() { return "the home directory \"" + kivo::printable(home) + "\""; };
  if (home.empty() || home[0] != '/') throw UnexportableEntry(shown() + " is not an absolute path");
  const std::string_view path(home);
  for (std::size_t start = 1; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    if (component == "." || component == "..")
      throw UnexportableEntry(shown() + " holds a \"" + std::string(component) + "\" component");
    start = end + 1;
  }
}

void checkShell(const std::string& shell) {
  checkField("shell", shell);
  if (shell.empty() || shell[0] != '/')
    throw UnexportableEntry("the shell \"" + kivo::printable(shell) + "\" is not an absolute path");
}

bool validIdText(const std::string& idText) {
  bool valid = !idText.empty();
  for (const char c : idText) valid = valid && c >= '0' && c <= '9';
  return valid && kivo::atoui(idText) < NO_ID;
}

void checkIdText(const std::string& idText) {
  if (!validIdText(idText)) throw UnexportableEntry("the idmap record holds no valid ID");
}

std::string userLine(const std::string& name, unsigned uid, unsigned gid, const std::string& home,
                     const std::string& shell) {
  checkName(name);
  checkHomeDir(home);
  checkShell(shell);
  if (uid == NO_ID || gid == NO_ID) throw UnexportableEntry("an ID is 4294967295, which stands for no ID");
  std::string line;
  line.reserve(2 * name.size() + home.size() + shell.size() + 32);
  line.append(name).append(":x:").append(std::to_string(uid)).append(":").append(std::to_string(gid));
  line.append(":").append(name).append(":").append(home).append(":").append(shell).append("\n");
  return line;
}

std::string groupLine(const std::string& name, const std::string& gidText, const std::string& members) {
  checkName(name);
  checkIdText(gidText);
  checkField("member list", members);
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
    checkField("member", member);
    if (!joined.empty()) joined.push_back(',');
    joined.append(member);
  }
  return joined;
}

std::vector<std::string> exportableMembers(const std::vector<std::string>& members,
                                           const std::function<std::string(const std::string&)>& resolve,
                                           const std::function<void(const std::string&, const char*)>& leftOut) {
  auto carried = [](const std::string& text) {
    return !text.empty() && text.find_first_of(std::string(",:\n\r\0", 5)) == std::string::npos &&
           kivo::firstControlCharacter(text) < 0;
  };
  std::vector<std::string> exportable;
  for (const std::string& member : members) {
    if (member.empty()) continue;  // nothing to write
    if (carried(member)) {
      exportable.push_back(member);
      continue;
    }
    const std::string name = resolve(member);
    if (carried(name))
      exportable.push_back(name);
    else
      leftOut(member, name.empty() ? "the agent knows no account name for it" : "its account name cannot be written");
  }
  return exportable;
}

unsigned nobodyGid(const std::string& setting) { return setting.empty() ? DEFAULT_NOBODY_GID : kivo::atoui(setting); }

unsigned primaryGroup(unsigned userGid, unsigned nobody, kivo::SID userSid, const IdmapTable& sidToId) {
  if (userGid != nobody) return userGid;
  userSid.setObjectRid(kivo::WELL_KNOWN_RID::DOMAIN_USERS);
  const auto mapped = sidToId.find(userSid.toMSString());
  if (mapped == sidToId.end()) return userGid;
  // "GID 501" less its first four characters, as the scan cuts keys.
  return kivo::atoui(sidToId.value(mapped.index()).substr(4));
}

std::string expandSegment(const std::string& segment, const std::string& name, const std::string& workgroup) {
  if (segment.empty()) return "";
  if (segment == "%D") return "/" + workgroup;
  if (segment == "%U") return "/" + name;
  return "/" + segment;
}

}  // namespace idexport
