#include "setup/sysconf/pam_stack.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <set>

#include "support/text.h"

namespace pamstack {

namespace {

// libpam gives up on includes and substacks nested deeper than this.
constexpr int MAX_LEVEL = 16;
// What libpam returns for a rule it cannot run.
constexpr int MUST_FAIL = PERM_DENIED;

const char* const RETURN_NAMES[RETURN_VALUES + 1] = {"success",
                                                     "open_err",
                                                     "symbol_err",
                                                     "service_err",
                                                     "system_err",
                                                     "buf_err",
                                                     "perm_denied",
                                                     "auth_err",
                                                     "cred_insufficient",
                                                     "authinfo_unavail",
                                                     "user_unknown",
                                                     "maxtries",
                                                     "new_authtok_reqd",
                                                     "acct_expired",
                                                     "session_err",
                                                     "cred_unavail",
                                                     "cred_expired",
                                                     "cred_err",
                                                     "no_module_data",
                                                     "conv_err",
                                                     "authtok_err",
                                                     "authtok_recover_err",
                                                     "authtok_lock_busy",
                                                     "authtok_disable_aging",
                                                     "try_again",
                                                     "ignore",
                                                     "abort",
                                                     "authtok_expired",
                                                     "module_unknown",
                                                     "bad_item",
                                                     "conv_again",
                                                     "incomplete",
                                                     "default"};
const char* const ACTION_NAMES[] = {"ignore", "ok", "done", "bad", "die", "reset"};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// A logical line and, for each of its characters, where it stands in the file.
struct Logical {
  std::string text;
  std::vector<Place> places;
  std::size_t first = 0, last = 0;
};

void append(Logical& l, const std::string& line, std::size_t lineNo, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    l.text += line[i];
    l.places.push_back({lineNo, i});
  }
}

// libpam 1.5's line assembly.
std::vector<Logical> logicalLines(const std::vector<std::string>& lines, bool& broken) {
  std::vector<Logical> out;
  Logical current;
  bool open = false;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    // libpam reads lines as C strings: a NUL byte ends what it sees of a line.
    const std::string line = lines[n].substr(0, lines[n].find('\0'));
    std::size_t start = 0;
    while (start < line.size() && isBlank(line[start])) ++start;
    if (start == line.size() || line[start] == '#') continue;
    if (!open) {
      current = Logical();
      current.first = n;
      open = true;
    }
    const std::size_t hash = line.find('#', start);
    if (hash != std::string::npos) {
      append(current, line, n, start, hash);
    } else {
      std::size_t end = line.size();
      while (end > start && isBlank(line[end - 1])) --end;
      if (line[end - 1] == '\\') {
        append(current, line, n, start, end - 1);
        current.text += ' ';
        current.places.push_back({n, end - 1});
        continue;
      }
      append(current, line, n, start, line.size());
    }
    current.last = n;
    out.push_back(current);
    open = false;
  }
  broken = open;
  return out;
}

struct Token {
  std::size_t begin, end;  // in the logical text, brackets included
  std::string text;        // brackets stripped, "\]" as "]"
};

// libpam's tokenizer: blanks separate tokens; "[...]" is one token up to the first "]".
bool nextToken(const std::string& s, std::size_t& at, Token& t) {
  while (at < s.size() && isBlank(s[at])) ++at;
  if (at >= s.size()) return false;
  t.begin = at;
  t.text.clear();
  if (s[at] == '[') {
    std::size_t end = at + 1;
    for (; end < s.size() && s[end] != ']'; ++end) {
      if (s[end] == '\\' && end + 1 < s.size() && s[end + 1] == ']') ++end;
      t.text += s[end];
    }
    at = end < s.size() ? end + 1 : end;
  } else {
    std::size_t end = at;
    while (end < s.size() && !isBlank(s[end])) ++end;
    t.text = s.substr(at, end - at);
    at = end;
  }
  t.end = at;
  return true;
}

void setDefault(std::array<int, RETURN_VALUES>& actions, int action) {
  for (int& a : actions)
    if (a == A_UNDEF) a = action;
}

// libpam's reading of "[value=action ...]"; numeric actions are noted with their places.
void parseControl(const Logical& l, const Token& control, Rule& rule) {
  const std::string& s = l.text;
  std::size_t at = control.begin + 1;
  const std::size_t stop = std::min(control.end, s.size()) - (s[control.end - 1] == ']' ? 1 : 0);
  auto fail = [&rule] {
    rule.actions.fill(A_BAD);
    rule.jumps.clear();
  };
  while (at < stop) {
    while (at < stop && std::isspace(static_cast<unsigned char>(s[at]))) ++at;
    if (at >= stop) break;
    int ret = 0;
    for (; ret <= RETURN_VALUES; ++ret)
      if (s.compare(at, std::strlen(RETURN_NAMES[ret]), RETURN_NAMES[ret]) == 0) break;
    if (ret > RETURN_VALUES) return fail();
    at += std::strlen(RETURN_NAMES[ret]);
    while (at < stop && std::isspace(static_cast<unsigned char>(s[at]))) ++at;
    if (at >= stop || s[at] != '=') return fail();
    ++at;
    while (at < stop && std::isspace(static_cast<unsigned char>(s[at]))) ++at;
    if (at >= stop) return fail();
    int action = 1;
    for (int a = 0; a < 6; ++a)
      if (s.compare(at, std::strlen(ACTION_NAMES[a]), ACTION_NAMES[a]) == 0) {
        action = -a;
        at += std::strlen(ACTION_NAMES[a]);
        break;
      }
    if (action > 0) {
      if (at >= stop || !std::isdigit(static_cast<unsigned char>(s[at]))) return fail();
      Rule::Jump jump{{}, 0};
      for (; at < stop && std::isdigit(static_cast<unsigned char>(s[at])); ++at) {
        jump.count = std::min(jump.count * 10 + (s[at] - '0'), 1000000);
        jump.digits.push_back(l.places[at]);
      }
      if (jump.count == 0) return fail();
      action = jump.count;
      rule.jumps.push_back(jump);
    }
    if (ret == RETURN_VALUES)
      setDefault(rule.actions, action);
    else
      rule.actions[static_cast<std::size_t>(ret)] = action;
  }
}

void keywordControl(const std::string& word, Rule& rule) {
  auto& a = rule.actions;
  if (word == "required" || word == "requisite") {
    a[SUCCESS] = a[12] = A_OK;
    a[IGNORE] = A_IGNORE;
    setDefault(a, word == "required" ? A_BAD : A_DIE);
  } else if (word == "optional") {
    a[SUCCESS] = a[12] = A_OK;
    setDefault(a, A_IGNORE);
  } else if (word == "sufficient") {
    a[SUCCESS] = a[12] = A_DONE;
    setDefault(a, A_IGNORE);
  }
}

int typeOf(const std::string& word) {
  const std::string w = kivo::lower(word);
  if (w == "auth") return AUTH;
  if (w == "account") return ACCOUNT;
  if (w == "password") return PASSWORD;
  if (w == "session") return SESSION;
  return -2;
}

Rule parseRule(const Logical& l, bool pamConf) {
  Rule rule;
  rule.firstLine = l.first;
  rule.lastLine = l.last;
  rule.actions.fill(A_UNDEF);
  std::size_t at = 0;
  Token t;
  if (pamConf) {
    nextToken(l.text, at, t);
    rule.service = kivo::lower(t.text);
  }
  if (!nextToken(l.text, at, t)) {
    rule.illegalType = rule.mustFail = true;
    return rule;
  }
  if (t.text == "@include") {
    rule.kind = Rule::INCLUDE_ALL;
    rule.type = ANY_TYPE;
    if (nextToken(l.text, at, t)) rule.module = t.text;
    return rule;
  }
  std::string type = t.text;
  if (!type.empty() && type[0] == '-') type.erase(0, 1);
  rule.type = typeOf(type);
  if (rule.type < 0) {
    rule.type = AUTH;
    rule.illegalType = rule.mustFail = true;
  }
  Token control;
  if (!nextToken(l.text, at, control)) {
    rule.mustFail = true;
    setDefault(rule.actions, A_BAD);
    return rule;
  }
  rule.controlText = l.text.substr(control.begin, control.end - control.begin);
  const std::string word = kivo::lower(control.text);
  if (word == "include" || word == "substack") {
    rule.kind = word == "include" ? Rule::INCLUDE : Rule::SUBSTACK;
  } else if (l.text[control.begin] == '[') {
    parseControl(l, control, rule);
    setDefault(rule.actions, A_BAD);
  } else {
    keywordControl(word, rule);
    setDefault(rule.actions, A_BAD);  // an unknown keyword: libpam's parse fails the rule alike
  }
  if (!nextToken(l.text, at, t)) {
    rule.mustFail = rule.kind == Rule::MODULE;
    return rule;
  }
  rule.module = t.text;
  while (nextToken(l.text, at, t)) rule.args.push_back(t.text);
  return rule;
}

// Builds the stacks as libpam's loader does.
class Loader {
 public:
  Loader(const Tree& tree, const std::string& service, int type, std::vector<Handler>& out)
      : tree_(tree), service_(service), type_(type), out_(out) {}

  // The rules of file (for pam.conf, those of the service) of the requested type, at level.
  bool load(const std::string& file, int requested, int level, int depth) {
    const auto it = tree_.files.find(file);
    if (it == tree_.files.end() || depth >= MAX_LEVEL) return false;
    if (it->second.broken) return false;
    const std::vector<Rule>& rules = it->second.rules;
    for (std::size_t i = 0; i < rules.size(); ++i) {
      const Rule& rule = rules[i];
      if (tree_.serviceColumn(file) && rule.service != service_) continue;
      if (rule.kind == Rule::INCLUDE_ALL) {
        if (!load(includeName(rule.module), requested, level, depth + 1)) addFailing(file, rule, i, level);
        continue;
      }
      const int type = rule.illegalType && requested != ANY_TYPE ? requested : rule.type;
      if (type != type_ || (requested != ANY_TYPE && type != requested)) continue;
      if (rule.kind == Rule::INCLUDE) {
        if (!load(includeName(rule.module), type, level, depth + 1)) addFailing(file, rule, i, level);
      } else if (rule.kind == Rule::SUBSTACK) {
        out_.push_back(Handler{level, true, false, &rule, file, i, rule.firstLine});
        if (!load(includeName(rule.module), type, level + 1, depth + 1)) addFailing(file, rule, i, level);
      } else {
        out_.push_back(Handler{level, false, rule.mustFail, &rule, file, i, rule.firstLine});
      }
    }
    return true;
  }

 private:
  std::string includeName(const std::string& name) const { return tree_.locate(name); }
  // What libpam installs for an include it cannot read: an entry that fails.
  void addFailing(const std::string& file, const Rule& rule, std::size_t index, int level) {
    out_.push_back(Handler{level, false, true, nullptr, file, index, rule.firstLine});
  }

  const Tree& tree_;
  const std::string& service_;
  int type_;
  std::vector<Handler>& out_;
};

// ---- the dispatcher ----------------------------------------------------------------------

enum Impression { UNDEF, POSITIVE, NEGATIVE };

template <typename ModuleResult>
int dispatch(const std::vector<Handler>& stack, ModuleResult result) {
  if (stack.empty()) return MUST_FAIL;
  int impression = UNDEF, status = MUST_FAIL;
  std::vector<std::pair<int, int>> saved(MAX_LEVEL + 2, {UNDEF, MUST_FAIL});
  int prevLevel = 0;
  for (std::size_t i = 0; i < stack.size(); prevLevel = stack[i].level, ++i) {
    const Handler& h = stack[i];
    const int level = std::min(h.level, MAX_LEVEL + 1);
    if (prevLevel < level) saved[static_cast<std::size_t>(level)] = {impression, status};
    if (h.substack && !h.mustFail) continue;
    const int retval = h.mustFail ? MUST_FAIL : result(h);
    int action = h.rule && !h.mustFail ? h.rule->actions[static_cast<std::size_t>(retval)] : A_BAD;
    if (h.mustFail && h.rule && h.rule->kind == Rule::MODULE) action = h.rule->actions[MUST_FAIL];
    bool decided = false;
    switch (action) {
      case A_RESET:
        impression = saved[static_cast<std::size_t>(level)].first;
        status = saved[static_cast<std::size_t>(level)].second;
        break;
      case A_OK:
      case A_DONE:
        if (impression == UNDEF || (impression == POSITIVE && status == SUCCESS)) {
          if (retval != IGNORE) {
            impression = POSITIVE;
            status = retval;
          }
        }
        decided = impression == POSITIVE && action == A_DONE;
        break;
      case A_BAD:
      case A_DIE:
        if (impression != NEGATIVE) {
          impression = NEGATIVE;
          status = retval == IGNORE ? MUST_FAIL : retval;
        }
        decided = action == A_DIE;
        break;
      case A_IGNORE:
        break;
      default:
        if (action > 0) {
          const long landing = jumpLanding(stack, i, action);
          if (landing < 0) {
            impression = NEGATIVE;
            status = MUST_FAIL;
            i = stack.size() - 1;
          } else {
            i = static_cast<std::size_t>(landing) - 1;
          }
        }
    }
    if (decided)
      while (i + 1 < stack.size() && stack[i + 1].level >= h.level) ++i;
  }
  if (status == SUCCESS && impression != POSITIVE) status = MUST_FAIL;
  return status;
}

// ---- modules ---------------------------------------------------------------------------

struct Scene {
  Login login;
  int assumption;  // what unknown modules do: 0 succeed, 1 fail, 2 are ignored
  int type;
  bool haveToken = false;  // a password has been asked for in this stack
};

int failureFor(int type) {
  switch (type) {
    case PASSWORD:
      return AUTHTOK_ERR;
    case SESSION:
      return SESSION_ERR;
    default:
      return AUTH_ERR;
  }
}

int unixResult(const Rule& rule, Scene& s) {
  if (s.type == SESSION) return SUCCESS;
  if (s.type == AUTH) {
    if (rule.hasArg("use_first_pass") && !s.haveToken) return AUTHTOK_RECOVER_ERR;
    s.haveToken = true;
    if (s.login == WRONG_PASSWORD) return AUTH_ERR;
  }
  return s.login == UNKNOWN_USER ? USER_UNKNOWN : SUCCESS;
}

// pam_winbind as it answers for a user that winbind does not know.
int winbindResult(const Rule& rule, Scene& s) {
  if (s.type == SESSION) return SUCCESS;
  if (s.type == AUTH) {
    if (rule.hasArg("use_first_pass") && !s.haveToken) return AUTHTOK_RECOVER_ERR;
    s.haveToken = true;
  }
  if (s.type == ACCOUNT && rule.hasArg("unknown_ok")) return IGNORE;
  return USER_UNKNOWN;
}

int moduleResult(const Handler& h, Scene& s) {
  const std::string name = h.rule->moduleName();
  if (name == "pam_unix") return unixResult(*h.rule, s);
  if (name == "pam_winbind") return winbindResult(*h.rule, s);
  if (name == "pam_deny") return failureFor(s.type);
  if (name == "pam_permit") return SUCCESS;
  static const int ASSUMED[] = {SUCCESS, -1, IGNORE};
  const int r = ASSUMED[s.assumption];
  return r < 0 ? failureFor(s.type) : r;
}

}  // namespace

std::string Rule::moduleName() const {
  std::string name = module.substr(module.rfind('/') == std::string::npos ? 0 : module.rfind('/') + 1);
  if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0) name.erase(name.size() - 3);
  return kivo::lower(name);
}

bool Rule::hasArg(const std::string& arg) const { return std::find(args.begin(), args.end(), arg) != args.end(); }

ParsedFile parse(const std::vector<std::string>& lines, bool pamConf) {
  ParsedFile file;
  for (const Logical& l : logicalLines(lines, file.broken)) file.rules.push_back(parseRule(l, pamConf));
  return file;
}

namespace {

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The name of a file directly in the directory (a path of dir followed by a name without a
// slash), else "".
std::string nameIn(const std::string& path, const std::string& dir) {
  if (!startsWith(path, dir) || path.size() == dir.size()) return "";
  const std::string name = path.substr(dir.size());
  return name.find('/') == std::string::npos ? name : "";
}

}  // namespace

std::string keyOf(const std::string& path) {
  if (path == "/etc/pam.conf") return PAM_CONF_KEY;
  const std::string name = nameIn(path, PAM_DIRECTORY);
  return name.empty() ? path : name;
}

std::string pathOf(const std::string& key) {
  if (key == PAM_CONF_KEY) return "/etc/pam.conf";
  return key.find('/') == std::string::npos ? PAM_DIRECTORY + key : key;
}

std::vector<std::string> Tree::services() const {
  std::set<std::string> names;
  for (const auto& [key, file] : files) {
    if (!pamConf && key.find('/') == std::string::npos) names.insert(key);
    const std::string vendor = nameIn(key, VENDOR_DIRECTORY);
    if (!pamConf && !vendor.empty()) names.insert(vendor);
    if (serviceColumn(key))
      for (const Rule& rule : file.rules)
        if (!rule.service.empty()) names.insert(rule.service);
  }
  names.insert("other");
  return {names.begin(), names.end()};
}

std::string Tree::locate(const std::string& name) const {
  if (name.empty()) return "";
  if (name[0] == '/') return keyOf(name);
  // Without the PAM directories there is nothing a relative name could name.
  if (pamConf) return "";
  const std::string own = keyOf(PAM_DIRECTORY + name);
  if (files.count(own) != 0) return own;
  const std::string vendor = VENDOR_DIRECTORY + name;
  return files.count(vendor) != 0 ? vendor : own;
}

std::vector<Handler> fileStack(const Tree& tree, const std::string& file, const std::string& service, int type) {
  std::vector<Handler> stack;
  Loader(tree, service, type, stack).load(file, ANY_TYPE, 0, 0);
  return stack;
}

namespace {

std::string serviceFile(const Tree& tree, const std::string& service) {
  return tree.pamConf ? PAM_CONF_KEY : tree.locate(service);
}

}  // namespace

std::vector<Handler> stackOf(const Tree& tree, const std::string& service, int type) {
  std::vector<Handler> stack = fileStack(tree, serviceFile(tree, service), service, type);
  if (stack.empty() && service != "other") stack = fileStack(tree, serviceFile(tree, "other"), "other", type);
  return stack;
}

bool fallsBackToOther(const Tree& tree, const std::string& service, int type) {
  return service != "other" && fileStack(tree, serviceFile(tree, service), service, type).empty();
}

long jumpLanding(const std::vector<Handler>& stack, std::size_t from, int count) {
  const int level = stack[from].level;
  std::size_t i = from;
  while (i + 1 < stack.size() && stack[i + 1].level >= level && count > 0) {
    do {
      ++i;
    } while (i + 1 < stack.size() && stack[i + 1].level > level);
    --count;
  }
  return count > 0 ? -1 : static_cast<long>(i + 1);
}

int jumpCount(const std::vector<Handler>& stack, std::size_t from, std::size_t landing) {
  int count = 0;
  for (int n = 1;; ++n) {
    const long at = jumpLanding(stack, from, n);
    if (at < 0 || static_cast<std::size_t>(at) > landing) return count;
    count = n;
    if (static_cast<std::size_t>(at) == landing) return count;
  }
}

Outcome outcomeOf(const Tree& tree, const std::string& service) {
  Outcome outcome{};
  for (int type = 0; type < TYPE_COUNT; ++type) {
    const std::vector<Handler> stack = stackOf(tree, service, type);
    for (int assumption = 0; assumption < ASSUMPTIONS; ++assumption)
      for (int login = 0; login < LOGIN_COUNT; ++login) {
        Scene scene{static_cast<Login>(login), assumption, type};
        const int status = dispatch(stack, [&scene](const Handler& h) { return moduleResult(h, scene); });
        outcome[outcomeIndex(assumption, login, type)] = status == SUCCESS;
      }
  }
  return outcome;
}

}  // namespace pamstack
