#include "setup/sysconf/pam_edit.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "setup/smbconf/line_tests.h"
#include "support/text.h"

namespace pamedit {

namespace {

const char* const WINBIND = "pam_winbind";
const char* const FIRST_PASS_OPTION = "use_first_pass";

// Linux-PAM splits a rule into fields at blanks and tabs.
bool isFieldSeparator(char c) { return c == ' ' || c == '\t'; }

// Linux-PAM's parser of "[value=action ...]" skips white space in the C locale's sense.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

struct Field {
  std::size_t begin;
  std::size_t end;
};

// The fields of a line as Linux-PAM reads them: nothing from the first "#" on, and a "[...]"
// group, which ends at the first "]" not written as "\]", is one field whatever it holds.
std::vector<Field> pamFields(const std::string& line) {
  const std::size_t stop = std::min(line.find('#'), line.size());
  std::vector<Field> fields;
  std::size_t at = 0;
  for (;;) {
    while (at < stop && isFieldSeparator(line[at])) ++at;
    if (at >= stop) break;
    std::size_t end = at;
    if (line[at] == '[') {
      ++end;
      while (end < stop && line[end] != ']')
        end += (line[end] == '\\' && end + 1 < stop && line[end + 1] == ']') ? 2 : 1;
      if (end < stop) ++end;
    } else {
      while (end < stop && !isFieldSeparator(line[end])) ++end;
    }
    fields.push_back({at, end});
    at = end;
  }
  return fields;
}

// A numeric action "value=N" of a bracketed control: the digits of N, and N.
struct Jump {
  std::size_t begin;
  std::size_t end;
  unsigned long count;
};

// What one line is to the stacks that Linux-PAM builds from the file.
struct Rule {
  enum Kind {
    NONE,     // blank or comment: no entry of any stack
    MODULE,   // one entry of its stack (a module, a substack, or a malformed rule that must fail)
    INCLUDE,  // replaced by an unknown number of entries taken from another file
  };
  Kind kind = NONE;
  std::string service;    // lower case; empty in a file of /etc/pam.d
  std::string type;       // lower case, without the "-" that silences load errors
  bool allTypes = false;  // "@include": entries of every type and service
  std::vector<Jump> jumps;
};

std::vector<Jump> numericActions(const std::string& line, const Field& control) {
  std::vector<Jump> jumps;
  for (std::size_t at = control.begin; at < control.end; ++at) {
    if (line[at] != '=') continue;
    std::size_t begin = at + 1;
    while (begin < control.end && isSpace(line[begin])) ++begin;
    std::size_t end = begin;
    unsigned long count = 0;
    // Counts beyond any real stack saturate; such a jump stays beyond its stack when lowered.
    while (end < control.end && isDigit(line[end])) {
      count = std::min(count * 10 + static_cast<unsigned long>(line[end] - '0'), 1000000UL);
      ++end;
    }
    if (end > begin) jumps.push_back({begin, end, count});
  }
  return jumps;
}

Rule parseRule(const std::string& line, Layout layout) {
  Rule rule;
  const std::vector<Field> fields = pamFields(line);
  if (fields.empty()) return rule;
  auto text = [&line, &fields](std::size_t i) {
    return i < fields.size() ? kivo::lower(line.substr(fields[i].begin, fields[i].end - fields[i].begin)) : "";
  };
  if (text(0) == "@include") {
    rule.kind = Rule::INCLUDE;
    rule.allTypes = true;
    return rule;
  }
  std::size_t typeField = 0;
  if (layout == Layout::PamConf) {
    rule.service = text(0);
    typeField = 1;
  }
  std::string type = text(typeField);
  if (!type.empty() && type[0] == '-') type.erase(0, 1);
  // Linux-PAM installs a rule with a missing or unknown type as an auth entry that always fails.
  const bool known = type == "auth" || type == "account" || type == "password" || type == "session";
  rule.type = known ? type : "auth";
  rule.kind = Rule::MODULE;
  const std::string control = text(typeField + 1);
  if (control == "include") {
    rule.kind = Rule::INCLUDE;
  } else if (!control.empty() && control[0] == '[') {
    rule.jumps = numericActions(line, fields[typeField + 1]);
  }
  return rule;
}

bool sameStack(const Rule& a, const Rule& b) { return a.service == b.service && a.type == b.type; }

bool includesInto(const Rule& include, const Rule& module) { return include.allTypes || sameStack(include, module); }

// How many of the count entries that a jump from rules[from] skips are commented out. An include
// on the way ends the count: the entries it adds are not known here, so neither is the
// position of the later ones.
unsigned long removedWithinJump(const std::vector<Rule>& rules, const std::vector<bool>& commented, std::size_t from,
                                unsigned long count) {
  unsigned long skipped = 0;
  unsigned long removed = 0;
  for (std::size_t i = from + 1; i < rules.size() && skipped < count; ++i) {
    const Rule& rule = rules[i];
    if (rule.kind == Rule::INCLUDE && includesInto(rule, rules[from])) break;
    if (rule.kind != Rule::MODULE || !sameStack(rule, rules[from])) continue;
    ++skipped;
    if (commented[i]) ++removed;
  }
  return removed;
}

// Lowers the jumps of one line; a jump lowered to nothing becomes "ignore", because Linux-PAM
// refuses a jump of 0 and then fails the whole rule.
std::string retargetJumps(const std::string& line, const std::vector<Rule>& rules, const std::vector<bool>& commented,
                          std::size_t index) {
  std::string out = line;
  const std::vector<Jump>& jumps = rules[index].jumps;
  // From the right, so the positions of the jumps still to be edited stay valid.
  for (auto jump = jumps.rbegin(); jump != jumps.rend(); ++jump) {
    const unsigned long removed = removedWithinJump(rules, commented, index, jump->count);
    if (removed == 0) continue;
    const unsigned long count = jump->count - removed;
    out.replace(jump->begin, jump->end - jump->begin, count == 0 ? "ignore" : std::to_string(count));
  }
  return out;
}

// The option goes with the one character before it (its separator). A line whose option is
// written in capitals, or stands first on the line, has no such text and stays as it is.
std::string dropFirstPassOption(const std::string& line) {
  const std::size_t at = line.find(FIRST_PASS_OPTION);
  if (at == std::string::npos || at == 0) return line;
  std::string out = line;
  out.erase(at - 1, 15);
  return out;
}

bool namesWinbind(const std::string& line) { return linetest::contains(line, WINBIND, true); }

bool usesFirstPassForUnixAuth(const std::string& line) {
  return linetest::contains(line, "auth", true) && linetest::contains(line, "pam_unix", true) &&
         linetest::contains(line, FIRST_PASS_OPTION, true);
}

}  // namespace

bool usesWinbind(const std::vector<std::string>& lines) {
  return std::any_of(lines.begin(), lines.end(), namesWinbind);
}

std::vector<std::string> disableWinbind(const std::vector<std::string>& lines, Layout layout, bool& changed) {
  changed = usesWinbind(lines);
  if (!changed) return lines;

  std::vector<Rule> rules;
  std::vector<bool> commented;
  for (const std::string& line : lines) {
    rules.push_back(parseRule(line, layout));
    commented.push_back(namesWinbind(line));
  }

  std::vector<std::string> out;
  out.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (commented[i]) {
      out.push_back("#" + line);
      continue;
    }
    std::string edited = rules[i].kind == Rule::MODULE ? retargetJumps(line, rules, commented, i) : line;
    if (usesFirstPassForUnixAuth(line)) {
      // A cut that would join the text around it into a new winbind mention is not made: the
      // next run would take the line for a winbind line and comment a unix login rule out.
      const std::string cut = dropFirstPassOption(edited);
      if (!namesWinbind(cut)) edited = cut;
    }
    out.push_back(edited);
  }
  return out;
}

}  // namespace pamedit
