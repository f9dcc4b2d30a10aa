#pragma once
// The edit that takes pam_winbind out of one PAM file, as a function of its lines.
#include <string>
#include <vector>

namespace pamedit {

/// How a file names its stacks: a file of /etc/pam.d holds one service, whose lines start
/// with the type; /etc/pam.conf names the service first on every line.
enum class Layout { ServiceFile, PamConf };

/// True when a line that is not a comment mentions pam_winbind (letter case ignored);
/// only such files are edited.
bool usesWinbind(const std::vector<std::string>& lines);

/// The file's lines with every pam_winbind line commented out ("#" in front), the option
/// use_first_pass and the character before it taken out of the other lines that mention
/// auth and pam_unix, and every numeric jump ("[value=N ...]") of the remaining modules lowered
/// by the number of commented-out modules of its stack that it used to skip, so that it
/// lands where it did (or on the next module that remains). One output line per input line.
/// changed is false, and the lines come back as they were, when the file does not use pam_winbind.
std::vector<std::string> disableWinbind(const std::vector<std::string>& lines, Layout layout, bool& changed);

}  // namespace pamedit
