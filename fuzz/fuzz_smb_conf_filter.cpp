// The smb.conf section filter on any existing file: kept lines are lines of the file in their
// order, no test share survives, and merging the merged file again changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "setup/smbconf/line_tests.h"
#include "setup/smbconf/smb_conf_filter.h"

namespace {

const std::string GENERATED = "[global]\n\tworkgroup = EXAMPLE\n\trealm = EXAMPLE.COM\n\tsecurity = ads\n";
const std::string TEST_SHARE = "[samba-test]\n\tpath = /tmp\n\tread only = yes\n";

bool isSubsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  std::size_t at = 0;
  for (const std::string& line : whole)
    if (at < part.size() && part[at] == line) ++at;
  return at == part.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string existing(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> lines = linetest::splitLines(existing);
  const std::vector<std::string> kept = smbconf::keptLines(lines);

  FUZZ_CHECK(isSubsequence(kept, lines));
  for (const std::string& line : kept) FUZZ_CHECK(!linetest::contains(line, "[samba-test]", true));

  // Line by line, the filter decides exactly as the whole-file call.
  std::vector<std::string> stepwise;
  smbconf::FilterState state = smbconf::FilterState::BeforeGlobal;
  for (const std::string& line : lines)
    if (smbconf::filterLine(state, line)) stepwise.push_back(line);
  FUZZ_CHECK(stepwise == kept);

  const std::string merged = smbconf::mergedContent(existing, GENERATED, TEST_SHARE);
  FUZZ_CHECK(merged.compare(0, GENERATED.size(), GENERATED) == 0);
  FUZZ_CHECK(merged.size() >= GENERATED.size() + TEST_SHARE.size() &&
             merged.compare(merged.size() - TEST_SHARE.size(), TEST_SHARE.size(), TEST_SHARE) == 0);
  // A second run of tessary on its own result must not grow or change the file.
  FUZZ_CHECK(smbconf::mergedContent(merged, GENERATED, TEST_SHARE) == merged);
  return 0;
}
