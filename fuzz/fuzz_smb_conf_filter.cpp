// The smb.conf section filter on any existing file: kept lines are lines of the file in their
// order, the generated settings are what Samba reads from the merged file, and merging the
// merged file again changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "setup/smbconf/line_tests.h"
#include "setup/smbconf/smb_conf_filter.h"
#include "support/smb_conf_reader.h"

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

  // Kept lines are lines of the file in their order (and an empty line that ends a file ending
  // in a continued line).
  std::vector<std::string> ended = lines;
  ended.emplace_back();
  FUZZ_CHECK(isSubsequence(kept, ended));

  const smbconf::Merged merged = smbconf::merge(existing, GENERATED, TEST_SHARE);
  const std::string& content = merged.content;
  // The generated block begins the file, or follows the administrator's global settings kept.
  FUZZ_CHECK(merged.keptGlobals.empty() ? content.compare(0, GENERATED.size(), GENERATED) == 0
                                        : content.find("\n" + GENERATED) != std::string::npos);
  FUZZ_CHECK(content.size() >= GENERATED.size() + TEST_SHARE.size() &&
             content.compare(content.size() - TEST_SHARE.size(), TEST_SHARE.size(), TEST_SHARE) == 0);
  // What the generated block sets is what Samba reads from the merged file.
  const auto global = kivo::readSmbConfSection(content, "global").parameters;
  for (const auto& [name, value] : kivo::readSmbConfSection(GENERATED, "global").parameters)
    FUZZ_CHECK(global.count(name) == 1 && global.at(name) == value);
  // A second run of tessary on its own result must not grow or change the file.
  const smbconf::Merged again = smbconf::merge(content, GENERATED, TEST_SHARE);
  FUZZ_CHECK(again.content == content && again.keptGlobals == merged.keptGlobals);
  return 0;
}
