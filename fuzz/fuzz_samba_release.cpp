// The classification of a Samba version text, as `smbd -V` or the administrator's samba.version
// gives it, into supported, too new and unknown, on any text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "cli/command_line.h"
#include "fuzz/fuzz_check.h"
#include "support/samba_info.h"
#include "support/text.h"

namespace {

using cli::Release;

void checkVersion(const std::string& version, const std::string& suffix) {
  const kivo::VersionNumbers numbers = kivo::readVersionNumbers(version);
  FUZZ_CHECK(numbers.count >= 0 && numbers.count <= 3);
  const Release release = cli::classifySambaRelease(version);
  FUZZ_CHECK((release == Release::Unknown) == (numbers.count != 3));
  if (release == Release::Unknown) return;
  // Only the release series decides: later than 3.0 is too new, 3.0 and earlier are not.
  FUZZ_CHECK((release == Release::TooNew) == (numbers.major > 3 || (numbers.major == 3 && numbers.minor > 0)));
  // The three numbers written back read as the same release.
  char written[64];
  std::snprintf(written, sizeof written, "%d.%d.%d", numbers.major, numbers.minor, numbers.patch);
  FUZZ_CHECK(cli::classifySambaRelease(written) == release);
  // What follows the release numbers (a letter, a vendor's suffix) does not change the series.
  FUZZ_CHECK(cli::classifySambaRelease(version + suffix) == release);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::size_t half = text.size() / 2;
  // The text as a samba.version setting, and the version that `smbd -V` output gives.
  checkVersion(text.substr(0, half), text.substr(half));
  checkVersion(kivo::SambaInfo::parseVersion(text), text.substr(half));
  return 0;
}
