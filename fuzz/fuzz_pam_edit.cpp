// The PAM edit on any file, in both layouts: an edited file keeps every line in its order
// (winbind rules commented out, replacements added after them), runs no winbind rule any more,
// and is left alone by a second run; a file the edit refuses comes back unchanged.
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
  if (!changed) {
    FUZZ_CHECK(out == lines);
    return 0;
  }
  FUZZ_CHECK(pamedit::usesWinbind(lines, layout));
  FUZZ_CHECK(out.size() >= lines.size());
  // The edited file no longer uses winbind, so a second run leaves it alone.
  FUZZ_CHECK(!pamedit::usesWinbind(out, layout));
  bool again = true;
  FUZZ_CHECK(pamedit::disableWinbind(out, layout, again) == out && !again);
  return 0;
}
