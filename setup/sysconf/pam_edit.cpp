#include "setup/sysconf/pam_edit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "setup/smbconf/line_tests.h"

namespace pamedit {

namespace {

using pamstack::Handler;
using pamstack::Rule;

const char* const FIRST_PASS_OPTION = "use_first_pass";
// Beyond this many winbind rules in one file, not every choice of replacements is tried, but
// as many as for this many rules, the fewest replacements first.
constexpr std::size_t MAX_CHOICES = 6;

bool isWinbindRule(const Rule& rule) { return rule.kind == Rule::MODULE && rule.moduleName() == "pam_winbind"; }

bool isUnixAuthWithFirstPass(const Rule& rule) {
  return rule.kind == Rule::MODULE && rule.type == pamstack::AUTH && rule.moduleName() == "pam_unix" &&
         rule.hasArg(FIRST_PASS_OPTION);
}

std::string fileNameFor(Layout layout) { return layout == Layout::PamConf ? pamstack::PAM_CONF_KEY : "service"; }

// The option goes with the one character before it (its separator). A line whose option is
// written in capitals, or stands first on the line, has no such text and stays as it is.
std::string dropFirstPassOption(const std::string& line) {
  const std::size_t at = line.find(FIRST_PASS_OPTION);
  if (at == std::string::npos || at == 0) return line;
  std::string out = line;
  out.erase(at - 1, 15);
  return out;
}

// What becomes of each winbind rule: commented out, or also replaced by pam_deny or pam_permit
// with the same control (one entry in its place, so no jump across it changes).
enum class Fate { COMMENTED, DENIED, PERMITTED };

// A candidate text, with the original physical line each of its lines stands for (the
// replacement of a winbind rule stands for that rule's first line).
struct Candidate {
  std::vector<std::string> lines;
  std::vector<std::size_t> origin;
};

std::string replacementRule(const Rule& rule, Fate fate, bool pamConf) {
  static const char* const TYPES[] = {"auth", "account", "password", "session"};
  return (pamConf ? rule.service + "\t" : std::string()) + TYPES[rule.type] + "\t" + rule.controlText + "\t" +
         (fate == Fate::DENIED ? "pam_deny.so" : "pam_permit.so") + "\t# in place of pam_winbind";
}

// Comments the winbind rules out (and puts pam_deny after the denied ones); lines are the
// file's lines with whatever in-line edits were made already.
Candidate commentOut(const std::vector<std::string>& lines, const std::vector<const Rule*>& winbind,
                     const std::vector<Fate>& fates, bool pamConf) {
  Candidate c;
  std::size_t next = 0;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    while (next < winbind.size() && winbind[next]->lastLine < n) ++next;
    const bool inRule = next < winbind.size() && winbind[next]->firstLine <= n;
    const std::string& line = lines[n];
    const std::size_t start = line.find_first_not_of(" \t\n");
    const bool active = start != std::string::npos && line[start] != '#';
    c.lines.push_back(inRule && active ? "#" + line : line);
    c.origin.push_back(n);
    if (inRule && n == winbind[next]->lastLine && fates[next] != Fate::COMMENTED) {
      c.lines.push_back(replacementRule(*winbind[next], fates[next], pamConf));
      c.origin.push_back(winbind[next]->firstLine);
    }
  }
  return c;
}

std::string contextOf(const pamstack::Tree& tree, const std::string& file, const Rule& rule) {
  return tree.serviceColumn(file) ? rule.service : file;
}

// Where each entry of before lands in after (after.size() for a removed one), matching the
// entries of file by the original line of their rule.
std::vector<std::size_t> matchEntries(const std::vector<Handler>& before, const std::vector<Handler>& after,
                                      const std::string& file, const std::vector<std::size_t>& origin) {
  auto key = [&](const Handler& h, bool translate) {
    return std::make_pair(h.file, (translate && h.file == file) ? origin[h.line] : h.line);
  };
  std::vector<std::size_t> map;
  std::size_t j = 0;
  for (const Handler& h : before) {
    if (j < after.size() && key(after[j], true) == key(h, false) && after[j].substack == h.substack) {
      map.push_back(j++);
    } else {
      map.push_back(after.size());
    }
  }
  return map;
}

// The new count of one jump of rule, or -1 to keep it.
int recount(const pamstack::Tree& tree, const pamstack::Tree& shaped, const std::string& file, const Rule& rule,
            int count, const std::vector<std::size_t>& origin) {
  const std::string service = contextOf(tree, file, rule);
  const std::vector<Handler> before = pamstack::fileStack(tree, file, service, rule.type);
  const std::vector<Handler> after = pamstack::fileStack(shaped, file, service, rule.type);
  const auto self = std::find_if(before.begin(), before.end(),
                                 [&](const Handler& h) { return h.file == file && h.rule == &rule && h.level == 0; });
  if (self == before.end()) return -1;
  const std::size_t from = static_cast<std::size_t>(self - before.begin());
  const long landing = pamstack::jumpLanding(before, from, count);
  if (landing < 0) return -1;
  const std::vector<std::size_t> map = matchEntries(before, after, file, origin);
  if (map[from] >= after.size()) return -1;
  std::size_t newLanding = after.size();
  for (std::size_t k = static_cast<std::size_t>(landing); k < before.size(); ++k)
    if (map[k] < after.size()) {
      newLanding = map[k];
      break;
    }
  const int n = pamstack::jumpCount(after, map[from], newLanding);
  if (n > 0 && pamstack::jumpLanding(after, map[from], n) != static_cast<long>(newLanding)) return -1;
  return n;
}

// The jumps of every remaining rule re-counted, written into lines (digits replaced from the
// right of each line, so the places of the others stay valid). A jump down to nothing becomes
// "ignore", because libpam refuses a jump of 0 and then fails the whole rule.
void recountJumps(const pamstack::Tree& tree, const pamstack::Tree& shaped, const std::string& file,
                  const std::vector<std::size_t>& origin, std::vector<std::string>& lines) {
  struct Edit {
    pamstack::Place at;
    std::size_t length;
    std::string text;
  };
  std::vector<Edit> edits;
  for (const Rule& rule : tree.files.at(file).rules) {
    if (rule.kind != Rule::MODULE || isWinbindRule(rule)) continue;
    for (const Rule::Jump& jump : rule.jumps) {
      const int n = recount(tree, shaped, file, rule, jump.count, origin);
      if (n < 0 || n == jump.count) continue;
      // Digits split over two physical lines are left alone.
      if (jump.digits.front().line != jump.digits.back().line) continue;
      edits.push_back({jump.digits.front(), jump.digits.size(), n == 0 ? "ignore" : std::to_string(n)});
    }
  }
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) {
    return a.at.line != b.at.line ? a.at.line < b.at.line : a.at.column > b.at.column;
  });
  for (const Edit& e : edits) lines[e.at.line].replace(e.at.column, e.length, e.text);
}

// What libpam reads of a physical line: a "#" ends it wherever it stands.
std::string readText(const std::string& line) { return line.substr(0, line.find('#')); }

// A cut that would join the text around it into a new winbind mention is not made.
void dropFirstPassOptionOf(std::string& line) {
  const std::string cut = dropFirstPassOption(line);
  if (!linetest::contains(readText(cut), "pam_winbind", true)) line = cut;
}

bool mentionsUnixAuthWithFirstPass(const std::string& line) {
  const std::string text = readText(line);
  return linetest::contains(text, "auth", true) && linetest::contains(text, "pam_unix", true) &&
         linetest::contains(text, FIRST_PASS_OPTION, true);
}

// The option leaves every line that mentions auth, pam_unix and use_first_pass, and every
// pam_unix auth rule whose option stands on another of its physical lines.
void dropFirstPassOptions(const pamstack::ParsedFile& parsed, const std::vector<const Rule*>& winbind,
                          std::vector<std::string>& lines) {
  std::vector<bool> inWinbindRule(lines.size(), false);
  for (const Rule* rule : winbind)
    for (std::size_t n = rule->firstLine; n <= rule->lastLine; ++n) inWinbindRule[n] = true;
  std::vector<bool> done(lines.size(), false);
  for (std::size_t n = 0; n < lines.size(); ++n)
    if (!inWinbindRule[n] && mentionsUnixAuthWithFirstPass(lines[n])) {
      dropFirstPassOptionOf(lines[n]);
      done[n] = true;
    }
  for (const Rule& rule : parsed.rules) {
    if (!isUnixAuthWithFirstPass(rule)) continue;
    for (std::size_t n = rule.firstLine; n <= rule.lastLine; ++n) {
      if (done[n]) break;
      if (lines[n].find(FIRST_PASS_OPTION) == std::string::npos) continue;
      dropFirstPassOptionOf(lines[n]);
      break;
    }
  }
}

// The edit for one choice of fates.
Candidate edit(const pamstack::Tree& tree, const std::string& file, const std::vector<std::string>& lines,
               const std::vector<const Rule*>& winbind, const std::vector<Fate>& fates) {
  const pamstack::ParsedFile& parsed = tree.files.at(file);
  const bool serviceColumn = tree.serviceColumn(file);
  const Candidate shape = commentOut(lines, winbind, fates, serviceColumn);
  pamstack::Tree shaped = tree;
  shaped.files[file] = pamstack::parse(shape.lines, serviceColumn);
  std::vector<std::string> edited = lines;
  recountJumps(tree, shaped, file, shape.origin, edited);
  dropFirstPassOptions(parsed, winbind, edited);
  return commentOut(edited, winbind, fates, serviceColumn);
}

using Outcomes = std::map<std::string, pamstack::Outcome>;

Outcomes outcomesOf(const pamstack::Tree& tree) {
  Outcomes all;
  for (const std::string& service : tree.services()) all[service] = pamstack::outcomeOf(tree, service);
  return all;
}

// No login that was refused gets through, and no local user with the right password who got
// through is refused. (A local user whose pam_unix rule waited for a password that only
// pam_winbind asked for may now log in: that is what dropping use_first_pass is for.)
bool keepsEveryLogin(const pamstack::Tree& original, const Outcomes& before, const pamstack::Tree& edited) {
  std::set<std::string> services;
  for (const auto& entry : before) services.insert(entry.first);
  for (const std::string& s : edited.services()) services.insert(s);
  for (const std::string& service : services) {
    const auto known = before.find(service);
    const pamstack::Outcome was = known != before.end() ? known->second : pamstack::outcomeOf(original, service);
    const pamstack::Outcome now = pamstack::outcomeOf(edited, service);
    // A service whose own rules of a type are all gone runs "other"'s instead: there a local
    // user who was refused must stay refused, or a service that only domain users could use
    // would open to whoever "other" lets in.
    std::array<bool, pamstack::TYPE_COUNT> strict{};
    for (int type = 0; type < pamstack::TYPE_COUNT; ++type)
      strict[static_cast<std::size_t>(type)] =
          pamstack::fallsBackToOther(edited, service, type) && !pamstack::fallsBackToOther(original, service, type);
    for (std::size_t i = 0; i < was.size(); ++i) {
      const bool rightPassword = pamstack::loginOf(i) == pamstack::RIGHT_PASSWORD;
      if (now[i] && !was[i] && (!rightPassword || strict[i % pamstack::TYPE_COUNT])) return false;
      if (was[i] && !now[i] && rightPassword) return false;
    }
  }
  return true;
}

// Adds every choice with exactly k replacements among the rules from first on, the others
// commented out, until all holds limit choices.
void addChoices(std::vector<Fate>& fates, std::size_t first, std::size_t k, std::size_t limit,
                std::vector<std::vector<Fate>>& all) {
  if (all.size() >= limit) return;
  if (k == 0) {
    all.push_back(fates);
    return;
  }
  for (std::size_t i = first; i + k <= fates.size(); ++i)
    for (const Fate fate : {Fate::DENIED, Fate::PERMITTED}) {
      fates[i] = fate;
      addChoices(fates, i + 1, k - 1, limit, all);
      fates[i] = Fate::COMMENTED;
    }
}

// The choices of fates, the fewest replacements first: all of them for a few winbind rules,
// else as many as that many rules would give.
std::vector<std::vector<Fate>> choices(std::size_t count) {
  std::vector<std::vector<Fate>> all;
  if (count > MAX_CHOICES) {
    std::vector<Fate> fates(count, Fate::COMMENTED);
    const std::size_t limit = static_cast<std::size_t>(std::pow(3, MAX_CHOICES));
    for (std::size_t k = 0; k <= count && all.size() < limit; ++k) addChoices(fates, 0, k, limit, all);
    return all;
  }
  for (std::size_t code = 0; code < static_cast<std::size_t>(std::pow(3, count)); ++code) {
    std::vector<Fate> fates;
    for (std::size_t i = 0, c = code; i < count; ++i, c /= 3) fates.push_back(static_cast<Fate>(c % 3));
    all.push_back(fates);
  }
  auto replaced = [](const std::vector<Fate>& f) {
    return count_if(f.begin(), f.end(), [](Fate x) { return x != Fate::COMMENTED; });
  };
  std::stable_sort(all.begin(), all.end(),
                   [&](const std::vector<Fate>& a, const std::vector<Fate>& b) { return replaced(a) < replaced(b); });
  return all;
}

}  // namespace

bool usesWinbind(const std::vector<std::string>& lines, Layout layout) {
  const pamstack::ParsedFile parsed = pamstack::parse(lines, layout == Layout::PamConf);
  return std::any_of(parsed.rules.begin(), parsed.rules.end(), isWinbindRule);
}

Result disableWinbind(const pamstack::Tree& original, const pamstack::Tree& tree, const std::string& file,
                      const std::vector<std::string>& lines) {
  Result result;
  const pamstack::ParsedFile& parsed = tree.files.at(file);
  std::vector<const Rule*> winbind;
  for (const Rule& rule : parsed.rules)
    if (isWinbindRule(rule)) winbind.push_back(&rule);
  if (winbind.empty()) return result;

  const Outcomes before = outcomesOf(original);
  for (const std::vector<Fate>& fates : choices(winbind.size())) {
    const Candidate c = edit(tree, file, lines, winbind, fates);
    pamstack::Tree edited = tree;
    edited.files[file] = pamstack::parse(c.lines, tree.serviceColumn(file));
    if (!keepsEveryLogin(original, before, edited)) continue;
    result.kind = Result::EDITED;
    result.lines = c.lines;
    for (std::size_t i = 0; i < winbind.size(); ++i)
      if (fates[i] != Fate::COMMENTED)
        result.notes.push_back(
            "the pam_winbind rule of line " + std::to_string(winbind[i]->firstLine + 1) +
            (fates[i] == Fate::DENIED ? " is replaced by pam_deny.so" : " is replaced by pam_permit.so") +
            " with its control, so that its stack still " +
            (fates[i] == Fate::DENIED ? "fails where winbind failed" : "succeeds where winbind succeeded"));
    return result;
  }
  result.kind = Result::REFUSED;
  return result;
}

bool keepsEveryLogin(const pamstack::Tree& before, const pamstack::Tree& after) {
  return keepsEveryLogin(before, outcomesOf(before), after);
}

std::vector<std::string> disableWinbind(const std::vector<std::string>& lines, Layout layout, bool& changed) {
  pamstack::Tree tree;
  tree.pamConf = layout == Layout::PamConf;
  const std::string file = fileNameFor(layout);
  tree.files[file] = pamstack::parse(lines, tree.pamConf);
  const Result r = disableWinbind(tree, tree, file, lines);
  changed = r.kind == Result::EDITED;
  return changed ? r.lines : lines;
}

}  // namespace pamedit
