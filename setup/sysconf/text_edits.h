#pragma once
// The line edits of the name-service switch and the agent configuration, as functions of text.
#include <string>
#include <vector>

namespace sysedit {

/// Every line that names winbind (not a comment) becomes a marked copy ("#~~ " + the line)
/// followed by the line without its first "winbind" and the character after it. changed
/// tells whether any line was edited.
std::vector<std::string> removeWinbind(const std::vector<std::string>& lines, bool& changed);

/// Drops every earlier base-path or Samba-version entry and the comment that introduced them,
/// and appends a fresh comment and base-path entry.
std::vector<std::string> recordSambaBasePath(const std::vector<std::string>& lines, const std::string& basePath);

}  // namespace sysedit
