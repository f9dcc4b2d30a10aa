// The NSS winbind removal, the agent configuration's base-path record and the line splitting
// under them, on any text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "setup/smbconf/line_tests.h"
#include "setup/sysconf/text_edits.h"
#include "support/props.h"
#include "support/text.h"

namespace {

const std::string BASE_PATH = "/opt/zenthra/samba";

void checkLineSplitting(const std::string& text, const std::vector<std::string>& lines) {
  const std::string joined = linetest::joinLines(lines);
  // A file that ends in a line end comes back byte for byte; any other gains exactly that end.
  FUZZ_CHECK(joined == (text.empty() || text.back() == '\n' ? text : text + "\n"));
  FUZZ_CHECK(linetest::splitLines(joined) == lines);
  for (const std::string& line : lines) {
    FUZZ_CHECK(line.find('\n') == std::string::npos);
    FUZZ_CHECK(linetest::contains(line, "winbind", false) == (kivo::lower(line).find("winbind") != std::string::npos));
    FUZZ_CHECK(linetest::contains(line, "winbind", true) ==
               (!linetest::isComment(line) && linetest::contains(line, "winbind", false)));
  }
}

void checkRemoveWinbind(const std::vector<std::string>& lines) {
  bool changed = false;
  const std::vector<std::string> out = sysedit::removeWinbind(lines, changed);
  std::size_t next = 0;
  bool anyMention = false;
  for (const std::string& line : lines) {
    FUZZ_CHECK(next < out.size());
    if (!linetest::contains(line, "winbind", true)) {
      FUZZ_CHECK(out[next++] == line);
      continue;
    }
    anyMention = true;
    // The marked copy keeps the old line and is a comment, so it never takes effect.
    FUZZ_CHECK(out[next] == "#~~ " + line);
    FUZZ_CHECK(linetest::isComment(out[next]));
    ++next;
    FUZZ_CHECK(next < out.size());
    // Only the first mention and the one character after it go; the rest stays as it was.
    const std::string& edited = out[next++];
    const std::size_t at = kivo::lower(line).find("winbind");
    FUZZ_CHECK(at != std::string::npos);
    FUZZ_CHECK(edited.size() >= at && edited.compare(0, at, line, 0, at) == 0);
    FUZZ_CHECK(edited.substr(std::min(at, edited.size())) == line.substr(std::min(at + 8, line.size())));
    // What still names winbind after the cut is a further mention the line already had.
    const std::size_t again = kivo::lower(edited).find("winbind", at);
    if (again != std::string::npos) FUZZ_CHECK(kivo::lower(line).find("winbind", at + 7) != std::string::npos);
  }
  FUZZ_CHECK(next == out.size());
  FUZZ_CHECK(changed == anyMention);
}

void checkRecordSambaBasePath(const std::vector<std::string>& lines) {
  const std::vector<std::string> out = sysedit::recordSambaBasePath(lines, BASE_PATH);
  const std::string entry = std::string(kivo::PN::SAMBA_BASE_PATH) + ": " + BASE_PATH;
  FUZZ_CHECK(out.size() >= 2 && out.size() <= lines.size() + 2);
  FUZZ_CHECK(out.back() == entry);
  // Exactly one base-path entry remains, and recording it again changes nothing.
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    FUZZ_CHECK(!linetest::contains(out[i], kivo::PN::SAMBA_BASE_PATH, true));
    FUZZ_CHECK(!linetest::contains(out[i], kivo::PN::SAMBA_VERSION, true));
  }
  FUZZ_CHECK(sysedit::recordSambaBasePath(out, BASE_PATH) == out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> lines = linetest::splitLines(text);
  checkLineSplitting(text, lines);
  checkRemoveWinbind(lines);
  checkRecordSambaBasePath(lines);
  return 0;
}
