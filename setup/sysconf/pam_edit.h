#pragma once
// The edit that takes pam_winbind out of one PAM file, decided on libpam's own reading of the
// configuration (pam_stack.h) and checked against it: the logins of every service must come
// out as they did with winbind in place (answering as for a user it does not know).
#include <string>
#include <vector>

#include "setup/sysconf/pam_stack.h"

namespace pamedit {

/// How a file names its stacks: a file of /etc/pam.d holds one service, whose lines start
/// with the type; /etc/pam.conf names the service first on every line.
enum class Layout { ServiceFile, PamConf };

/// True when libpam would run pam_winbind from one of the file's rules; only such files are
/// edited.
bool usesWinbind(const std::vector<std::string>& lines, Layout layout);

struct Result {
  enum Kind { UNCHANGED, EDITED, REFUSED };
  Kind kind = UNCHANGED;
  std::vector<std::string> lines;  // the edited file when EDITED
  /// One text per winbind rule that was not simply commented out (for the log).
  std::vector<std::string> notes;
};

/// Takes pam_winbind out of the file named file of tree (its text in lines): every winbind
/// rule is commented out ("#" before each of its physical lines), the option use_first_pass
/// leaves the pam_unix auth rules, and the jumps of the remaining rules are re-counted so that
/// they land where they did. Where that alone would change a login of some service, a winbind
/// rule is also replaced by pam_deny with the same control (the fewest such replacements
/// that keep every login as it was). REFUSED when no such edit keeps them all. original is the
/// configuration as it was before any file was edited; tree holds the files edited so far.
Result disableWinbind(const pamstack::Tree& original, const pamstack::Tree& tree, const std::string& file,
                      const std::vector<std::string>& lines);

/// Whether every login of every service of after comes out as in before: no login that was
/// refused gets through, no right password that got through is refused.
bool keepsEveryLogin(const pamstack::Tree& before, const pamstack::Tree& after);

/// The same for a file standing alone (the whole configuration is that one file).
std::vector<std::string> disableWinbind(const std::vector<std::string>& lines, Layout layout, bool& changed);

}  // namespace pamedit
