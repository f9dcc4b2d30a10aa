// The PAM edit on any file, in both layouts: one output line per input line, pam_winbind
// commented out everywhere, and nothing else touched but jumps and use_first_pass.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "setup/smbconf/line_tests.h"
#include "setup/sysconf/pam_edit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the layout (odd: /etc/pam.conf), so one corpus serves both; seeds of
  // /etc/pam.d files therefore begin with a line end.
  const pamedit::Layout layout = data[0] & 1 ? pamedit::Layout::PamConf : pamedit::Layout::ServiceFile;
  const std::vector<std::string> lines =
      linetest::splitLines(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));

  bool changed = false;
  const std::vector<std::string> out = pamedit::disableWinbind(lines, layout, changed);
  FUZZ_CHECK(changed == pamedit::usesWinbind(lines));
  FUZZ_CHECK(out.size() == lines.size());
  if (!changed) {
    FUZZ_CHECK(out == lines);
    return 0;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (linetest::contains(lines[i], "pam_winbind", true)) {
      FUZZ_CHECK(out[i] == "#" + lines[i]);
    } else if (out[i] != lines[i]) {
      // Only a line with a bracketed control or the use_first_pass option may change.
      FUZZ_CHECK(lines[i].find('[') != std::string::npos || lines[i].find("use_first_pass") != std::string::npos);
    }
  }
  // The edited file no longer uses winbind, so a second run leaves it alone.
  FUZZ_CHECK(!pamedit::usesWinbind(out));
  bool again = true;
  FUZZ_CHECK(pamedit::disableWinbind(out, layout, again) == out && !again);
  return 0;
}
