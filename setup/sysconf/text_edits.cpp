#include "setup/sysconf/text_edits.h"

#include "setup/smbconf/line_tests.h"
#include "support/props.h"
#include "support/text.h"

namespace sysedit {

namespace {
const char* const COPY_MARKER = "#~~ ";
const char* const BASE_PATH_COMMENT_SEARCH = "# The following specifies our supported Samba base path";
const char* const BASE_PATH_COMMENT = "# The following specifies our supported Samba base path.";
}  // namespace

std::vector<std::string> removeWinbind(const std::vector<std::string>& lines, bool& changed) {
  std::vector<std::string> out;
  changed = false;
  for (const std::string& line : lines) {
    if (!linetest::contains(line, "WINBIND", true)) {
      out.push_back(line);
      continue;
    }
    out.push_back(COPY_MARKER + line);
    // The word and the one character after it (usually the separating blank) go.
    const std::size_t at = kivo::lower(line).find("winbind");
    out.push_back(line.substr(0, at) + (at + 8 < line.size() ? line.substr(at + 8) : std::string()));
    changed = true;
  }
  return out;
}

std::vector<std::string> recordSambaBasePath(const std::vector<std::string>& lines, const std::string& basePath) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (linetest::contains(line, kivo::PN::SAMBA_BASE_PATH, true) ||
        linetest::contains(line, kivo::PN::SAMBA_VERSION, true))
      continue;
    if (linetest::contains(line, BASE_PATH_COMMENT_SEARCH, false)) continue;
    out.push_back(line);
  }
  out.push_back(BASE_PATH_COMMENT);
  out.push_back(std::string(kivo::PN::SAMBA_BASE_PATH) + ": " + basePath);
  return out;
}

}  // namespace sysedit
