// The readers of `smbd -V` and `smbd -b` output and of smb.conf sections on any text.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "fuzz/fuzz_check.h"
#include "support/samba_info.h"
#include "support/smb_conf_reader.h"
#include "support/text.h"

namespace {

bool trimmed(const std::string& text) { return kivo::trimWhiteSpace(text) == text; }

void checkSection(const std::string& text, const char* section) {
  for (const auto& [name, value] : kivo::readSmbConfSection(text, section).parameters) {
    FUZZ_CHECK(!name.empty());
    FUZZ_CHECK(kivo::normaliseParameterName(name) == name);
    FUZZ_CHECK(trimmed(value));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  const std::string version = kivo::SambaInfo::parseVersion(text);
  FUZZ_CHECK(trimmed(version));
  FUZZ_CHECK(version.find('\n') == std::string::npos);

  for (const auto& [name, value] : kivo::SambaInfo::parseBuildPaths(text)) {
    FUZZ_CHECK(trimmed(name) && trimmed(value));
    FUZZ_CHECK(name.find(':') == std::string::npos && name.find('\n') == std::string::npos);
    FUZZ_CHECK(value.find('\n') == std::string::npos);
  }

  checkSection(text, "global");
  checkSection(text, "samba-test");
  return 0;
}
