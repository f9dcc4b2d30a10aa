#include "setup/sysconf/pam_auth_update_merge.h"

#include <cctype>
#include <cstddef>
#include <deque>
#include <map>
#include <utility>

#include "setup/smbconf/line_tests.h"

namespace pamauthupdate {

namespace {

const char* const PRIMARY_MARK = "# here are the per-package modules (the \"Primary\" block)";
const char* const FALLBACK_MARK = "# here's the fallback if no module succeeds";
const char* const ADDITIONAL_MARK = "# and here are more per-package modules (the \"Additional\" block)";
const char* const END_MARK = "# end of pam-auth-update config";

bool startsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// s/(\[[^0-9]*)[0-9]+(.*\])/$1$2/: the first number inside a bracketed control goes.
std::string withoutJumpCount(const std::string& line) {
  const std::size_t lastBracket = line.rfind(']');
  for (std::size_t open = line.find('['); open != std::string::npos; open = line.find('[', open + 1)) {
    std::size_t digit = open + 1;
    while (digit < line.size() && !isDigit(line[digit])) ++digit;
    if (digit >= line.size()) return line;
    std::size_t after = digit;
    while (after < line.size() && isDigit(line[after])) ++after;
    if (lastBracket == std::string::npos || lastBracket < after) continue;
    return line.substr(0, digit) + line.substr(after);
  }
  return line;
}

// s/(\[.*)end(.*\])/$1$2/: the last "end" between the first "[" and the last "]" goes.
std::string withoutEnd(const std::string& line) {
  const std::size_t open = line.find('[');
  const std::size_t close = line.rfind(']');
  if (open == std::string::npos || close == std::string::npos || close < open + 4) return line;
  const std::size_t at = line.rfind("end", close - 3);
  if (at == std::string::npos || at <= open) return line;
  return line.substr(0, at) + line.substr(at + 3);
}

// "^realtype\s+" taken off.
std::string withoutType(const std::string& line, const std::string& type) {
  if (line.compare(0, type.size(), type) != 0) return line;
  std::size_t at = type.size();
  if (at >= line.size() || !std::isspace(static_cast<unsigned char>(line[at]))) return line;
  while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
  return line.substr(at);
}

// /^((\[[^]]+\]|\w+)\s+\S+)/: the control and the module of a saved line; false when the
// line has no such start.
bool controlAndModule(const std::string& line, std::string& out) {
  std::size_t at = 0;
  if (!line.empty() && line[0] == '[') {
    const std::size_t close = line.find(']');
    if (close == std::string::npos || close < 2) return false;
    at = close + 1;
  } else {
    while (at < line.size() && (std::isalnum(static_cast<unsigned char>(line[at])) || line[at] == '_')) ++at;
    if (at == 0) return false;
  }
  const std::size_t blanks = at;
  while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
  if (at == blanks || at >= line.size()) return false;
  while (at < line.size() && !std::isspace(static_cast<unsigned char>(line[at]))) ++at;
  out = line.substr(0, at);
  return true;
}

bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// /^(\S+):\s+(.*)\s*$/ on a line read with its line end: the field a line starts and its first
// value; false for a line that continues the field before it.
bool fieldStart(const std::string& line, std::string& name, std::string& value) {
  std::size_t blank = 0;
  while (blank < line.size() && !isBlank(line[blank])) ++blank;
  if (blank < 2 || line[blank - 1] != ':') return false;
  name = line.substr(0, blank - 1);
  std::size_t at = blank;
  while (at < line.size() && isBlank(line[at])) ++at;
  value = line.substr(at);
  return true;
}

std::string trimmed(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && isBlank(text[begin])) ++begin;
  while (end > begin && isBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// The fields of a profile as pam-auth-update's parse_pam_profile() reads them.
std::map<std::string, std::string> profileFields(const std::string& text) {
  std::map<std::string, std::string> fields;
  std::string field;
  for (const std::string& line : linetest::splitLines(text)) {
    std::string value;
    if (fieldStart(line, field, value)) {
      // "Auth-Final" is the first name of what is now "Auth".
      const std::string final = "-Final";
      if (field.size() >= final.size() && field.compare(field.size() - final.size(), final.size(), final) == 0)
        field.erase(field.size() - final.size());
      fields[field] = value;
      continue;
    }
    std::string& held = fields[field];
    const std::string more = trimmed(line);
    if (!more.empty()) held += "\n" + more;
    std::size_t lead = 0;
    while (lead < held.size() && isBlank(held[lead])) ++lead;
    held.erase(0, lead);
  }
  return fields;
}

}  // namespace

std::vector<std::pair<std::string, std::vector<std::string>>> savedProfiles(const std::string& saved) {
  std::vector<std::pair<std::string, std::vector<std::string>>> profiles;
  for (const std::string& line : linetest::splitLines(saved)) {
    if (startsWith(line, "Module: ")) {
      profiles.emplace_back(line.substr(std::char_traits<char>::length("Module: ")), std::vector<std::string>());
    } else if (!profiles.empty()) {
      profiles.back().second.push_back(line);
    }
  }
  return profiles;
}

Profile parseProfile(const std::string& text) {
  const std::map<std::string, std::string> fields = profileFields(text);
  auto field = [&](const std::string& name) -> const std::string* {
    const auto found = fields.find(name);
    return found == fields.end() ? nullptr : &found->second;
  };
  Profile profile;
  const std::string* byDefault = field("Default");
  profile.byDefault = byDefault != nullptr && *byDefault == "yes";
  // Without Session-Interactive-Only, the non-interactive session takes the session's lines.
  std::vector<std::pair<std::string, std::string>> types = {
      {"Auth", "auth"}, {"Account", "account"}, {"Password", "password"}, {"Session", "session"}};
  if (field("Session-Interactive-Only") != nullptr) types.emplace_back("Session-noninteractive", "session");
  for (const auto& [name, type] : types) {
    const std::string* placed = field(name + "-Type");
    if (placed == nullptr || (*placed != "Primary" && *placed != "Additional")) continue;
    for (const std::string& variant : {name, name + "-Initial"}) {
      const std::string* lines = field(variant);
      if (lines == nullptr) continue;
      for (const std::string& line : linetest::splitLines(*lines))
        if (!line.empty()) profile.lines.push_back(type + "\t" + line);
    }
  }
  return profile;
}

bool isPlainProfileName(const std::string& name) {
  if (name.empty() || name[0] == '-' || name == "." || name == "..") return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '/' || c == ',') return false;
  }
  return true;
}

bool typeMerges(const std::string& type, const std::string& saved, const std::string& current) {
  std::deque<std::string> savedLines;
  for (const std::string& line : linetest::splitLines(saved))
    if (!startsWith(line, "Module: ")) savedLines.push_back(withoutEnd(withoutJumpCount(line)));
  const std::string realType = type == "session-noninteractive" ? "session" : type;
  int state = 0;
  // pam-auth-update keeps the last control and module it read when a saved line has none.
  std::string module;
  for (std::string line : linetest::splitLines(current)) {
    if (state == 0) {
      if (startsWith(line, PRIMARY_MARK)) state = 1;
      continue;
    }
    if (state == 1) {
      line = withoutType(line, realType);
      if (startsWith(line, FALLBACK_MARK)) {
        state = 2;
        continue;
      }
    }
    if (state == 2) {
      if (startsWith(line, ADDITIONAL_MARK)) state = 3;
      continue;
    }
    if (state == 3) {
      if (startsWith(line, END_MARK)) break;
      line = withoutType(line, realType);
    }
    line = withoutJumpCount(line);
    bool found = false;
    while (!found && !savedLines.empty()) {
      controlAndModule(savedLines.front(), module);
      savedLines.pop_front();
      found = line.compare(0, module.size(), module) == 0;
    }
    // A line of the live file that none of the saved profiles wrote.
    if (!found) return false;
  }
  return state >= 3;
}

}  // namespace pamauthupdate
