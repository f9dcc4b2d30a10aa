// The diff a preview shows, judged by GNU diff itself and by patch.
#include "support/unified_diff.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/files.h"
#include "support/process.h"
#include "tests/unit/scratch_dir.h"

namespace {

using tessary_test::ScratchDir;

void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string gnuDiff(const ScratchDir& dir, const std::string& before, const std::string& after) {
  write(dir / "before", before);
  write(dir / "after", after);
  return kivo::runCapture(
             {"/usr/bin/diff", "-u", "--label", "a/file", "--label", "b/file", dir / "before", dir / "after"})
      .out;
}

// What patch makes of before with the diff applied.
std::string patched(const ScratchDir& dir, const std::string& before, const std::string& diff) {
  write(dir / "target", before);
  write(dir / "change.diff", diff);
  const kivo::ProcessOutput run = kivo::runCapture({"/usr/bin/patch", "-s", "-i", dir / "change.diff", dir / "target"});
  if (!run.exited || run.exitStatus != 0) return "patch failed: " + run.out;
  std::string text;
  kivo::readFileIfExists(dir / "target", text);
  return text;
}

std::string numbered(int from, int to, const char* suffix = "") {
  std::string text;
  for (int i = from; i <= to; ++i) text += "line " + std::to_string(i) + suffix + "\n";
  return text;
}

TEST(UnifiedDiff, IsWhatGnuDiffPrintsAndPatchApplies) {
  const std::string base = numbered(1, 30);
  struct Case {
    const char* what;
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {"equal texts", base, base},
      {"one line changed in the middle", base, numbered(1, 14) + "changed\n" + numbered(16, 30)},
      {"the first line", base, "new first\n" + numbered(2, 30)},
      {"the last line removed", base, numbered(1, 29)},
      {"lines added at the end", base, base + "one more\ntwo more\n"},
      {"from nothing", "", "a\nb\n"},
      {"to nothing", "a\nb\n", ""},
      {"no newline at the end, before", "a\nb", "a\nb\n"},
      {"no newline at the end, after", "a\nb\n", "a\nc"},
      {"no newline at either end", "x\ny", "x\nz"},
      {"changes six lines apart: one hunk", base, numbered(1, 4) + "A\n" + numbered(6, 11) + "B\n" + numbered(13, 30)},
      {"changes seven lines apart: two hunks", base,
       numbered(1, 4) + "A\n" + numbered(6, 12) + "B\n" + numbered(14, 30)},
      {"carriage returns", "a\r\nb\r\n", "a\r\nc\r\n"},
      {"many scattered edits", numbered(1, 200), numbered(1, 200, "x").substr(0, 40) + numbered(3, 200)},
      {"a PAM line commented out",
       "auth [success=2 default=ignore] pam_unix.so nullok\nauth [success=1 default=ignore] pam_winbind.so\n"
       "auth requisite pam_deny.so\nauth required pam_permit.so\n",
       "auth [success=1 default=ignore] pam_unix.so nullok\n#auth [success=1 default=ignore] pam_winbind.so\n"
       "auth requisite pam_deny.so\nauth required pam_permit.so\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string ours = kivo::unifiedDiff(c.before, c.after, "a/file", "b/file");
    EXPECT_EQ(ours, gnuDiff(dir, c.before, c.after));
    if (!ours.empty()) {
      EXPECT_EQ(patched(dir, c.before, ours), c.after);
    }
  }
}

// Past the limit of edits, every old line goes and every new one comes: longer, still right.
TEST(UnifiedDiff, BeyondTheEditLimitTheWholeFileIsReplacedCorrectly) {
  ScratchDir dir;
  const std::string before = numbered(1, 50);
  const std::string after = numbered(1, 50, " changed");
  const std::string ours = kivo::unifiedDiff(before, after, "a/file", "b/file", 10);
  EXPECT_EQ(ours.rfind("--- a/file\n+++ b/file\n@@ -1,50 +1,50 @@\n-line 1\n", 0), 0U) << ours;
  EXPECT_EQ(patched(dir, before, ours), after);
}

}  // namespace
