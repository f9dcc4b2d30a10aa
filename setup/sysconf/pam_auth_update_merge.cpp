#include "setup/sysconf/pam_auth_update_merge.h"

#include <cctype>
#include <cstddef>
#include <deque>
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

}  // namespace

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
