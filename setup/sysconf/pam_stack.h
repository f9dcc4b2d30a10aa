#pragma once
// How libpam (Linux-PAM 1.5, as Debian builds it) reads a PAM configuration, and what a stack
// of it decides for the logins that matter when pam_winbind is taken out: a local user with
// the right password, a local user with a wrong password, and a user the host does not know.
//
// The model follows libpam's own reading: a logical line is assembled from physical lines
// joined by a final backslash; blank and comment lines are skipped, also inside a
// continuation; a "#" ends the line wherever it stands. Rules are "[-]type control module
// args" (with the service first in /etc/pam.conf); "include", "@include" and "substack" take
// the rules of another file, found as libpam finds it: a relative name in /etc/pam.d, else in
// the vendor directory /usr/lib/pam.d; an absolute name wherever it lies. "[value=action ...]"
// controls are read as libpam reads them, and a stack is walked as libpam's dispatcher walks it.
#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace pamstack {

enum Type { AUTH, ACCOUNT, PASSWORD, SESSION, TYPE_COUNT };
constexpr int ANY_TYPE = -1;

/// libpam's return codes that the model uses.
enum Code {
  SUCCESS = 0,
  PERM_DENIED = 6,
  AUTH_ERR = 7,
  USER_UNKNOWN = 10,
  SESSION_ERR = 14,
  AUTHTOK_ERR = 20,
  AUTHTOK_RECOVER_ERR = 21,
  IGNORE = 25,
  RETURN_VALUES = 32
};

/// Actions of a control: a positive number is a jump over that many rules.
enum Action { A_IGNORE = 0, A_OK = -1, A_DONE = -2, A_BAD = -3, A_DIE = -4, A_RESET = -5, A_UNDEF = -6 };

/// Where a character of a logical line stands in the file.
struct Place {
  std::size_t line;
  std::size_t column;
};

/// One rule: one logical line of a PAM file.
struct Rule {
  enum Kind { MODULE, INCLUDE, SUBSTACK, INCLUDE_ALL };
  Kind kind = MODULE;
  std::size_t firstLine = 0, lastLine = 0;  // its physical lines, inclusive
  std::string service;                      // /etc/pam.conf only, lower case
  int type = AUTH;                          // ANY_TYPE for "@include"; AUTH for an illegal type
  bool illegalType = false;                 // libpam installs it as a failing rule
  bool mustFail = false;                    // no control or no module: fails when run
  std::array<int, RETURN_VALUES> actions{};
  std::string controlText;  // the control as written
  std::string module;       // the module path, or the file an include names
  std::vector<std::string> args;
  /// The numeric jumps of a "[...]" control: where their digits stand, and their values.
  struct Jump {
    std::vector<Place> digits;
    int count;
  };
  std::vector<Jump> jumps;
  /// The module's file name without directory and ".so", lower case ("pam_unix").
  std::string moduleName() const;
  bool hasArg(const std::string& arg) const;
};

struct ParsedFile {
  std::vector<Rule> rules;
  bool broken = false;  // ends inside a continuation: libpam refuses the whole file
};

ParsedFile parse(const std::vector<std::string>& lines, bool pamConf);

/// The directories libpam looks a service or a relative include up in, in its order.
constexpr const char* PAM_DIRECTORY = "/etc/pam.d/";
constexpr const char* VENDOR_DIRECTORY = "/usr/lib/pam.d/";
/// The key of /etc/pam.conf in a Tree.
constexpr const char* PAM_CONF_KEY = "pam.conf";

/// A PAM configuration as libpam reads it. Files are keyed by their path, but a file directly
/// in /etc/pam.d by its name alone, and /etc/pam.conf by "pam.conf". Without either PAM
/// directory (pamConf) libpam reads the services from /etc/pam.conf; the files that includes
/// name by an absolute path are read in either case.
struct Tree {
  bool pamConf = false;
  std::map<std::string, ParsedFile> files;
  /// The service names that logins can use: those of both PAM directories, or pam.conf's.
  std::vector<std::string> services() const;
  /// The key of the file libpam opens for a service or include name ("" when there is none to
  /// open): the first of the PAM directories that holds it, or the absolute path as it stands.
  std::string locate(const std::string& name) const;
  /// Whether the file's lines name the service first (only /etc/pam.conf's do).
  bool serviceColumn(const std::string& key) const { return pamConf && key == PAM_CONF_KEY; }
};

/// The key of the file at an absolute path, and the path of a key.
std::string keyOf(const std::string& path);
std::string pathOf(const std::string& key);

/// One entry of a stack as the dispatcher walks it.
struct Handler {
  int level = 0;               // substack depth
  bool substack = false;       // the entry that opens a substack (not run itself)
  bool mustFail = false;       // a rule libpam installs as failing
  const Rule* rule = nullptr;  // null for a failing entry made for a missing include
  std::string file;            // where the rule comes from
  std::size_t index = 0;       // its index there
  std::size_t line = 0;        // the first physical line of that rule
};

/// The stack of one type that libpam builds for a service (the "other" service's when the
/// service has none of that type).
std::vector<Handler> stackOf(const Tree& tree, const std::string& service, int type);
/// The stack that file's own rules of one type make (for pam.conf, one service's).
std::vector<Handler> fileStack(const Tree& tree, const std::string& file, const std::string& service, int type);
/// Whether a service has no rule of that type of its own, so that libpam runs "other"'s.
bool fallsBackToOther(const Tree& tree, const std::string& service, int type);

/// The logins the outcome is judged on.
enum Login { RIGHT_PASSWORD, WRONG_PASSWORD, UNKNOWN_USER, LOGIN_COUNT };

/// Whether each type's stack of a service lets each login through: pam_unix, pam_deny,
/// pam_permit and pam_winbind (winbind answering as for a user it does not know) are
/// modelled; every other module is unknown and is taken, in turn, to succeed, to fail and to
/// be ignored, all alike. One bit per (assumption, login, type).
constexpr int ASSUMPTIONS = 3;
using Outcome = std::array<bool, ASSUMPTIONS * LOGIN_COUNT * TYPE_COUNT>;
/// Where the bit of one assumption (0 succeed, 1 fail, 2 ignored), login and type stands.
constexpr std::size_t outcomeIndex(int assumption, int login, int type) {
  return static_cast<std::size_t>((assumption * LOGIN_COUNT + login) * TYPE_COUNT + type);
}
/// The login an index of an Outcome stands for.
constexpr Login loginOf(std::size_t index) { return static_cast<Login>(index / TYPE_COUNT % LOGIN_COUNT); }
Outcome outcomeOf(const Tree& tree, const std::string& service);

/// The landing of a jump of count entries from stack[from]: the index of the entry that runs
/// next (stack.size() at the end); -1 when the stack is too short (libpam fails the stack).
long jumpLanding(const std::vector<Handler>& stack, std::size_t from, int count);
/// How many entries a jump from stack[from] must skip to land at landing.
int jumpCount(const std::vector<Handler>& stack, std::size_t from, std::size_t landing);

}  // namespace pamstack
