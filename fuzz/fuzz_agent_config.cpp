// The reader of the agent's configuration file (quorix.conf) and of the log thresholds it sets,
// on any text.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "fuzz/fuzz_check.h"
#include "support/logger.h"
#include "support/props.h"
#include "support/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::map<std::string, std::string> table = kivo::Props::parse(text);

  std::string written;
  for (const auto& [key, value] : table) {
    // Keys are looked up in lower case; a key is what stands before a line's first colon.
    FUZZ_CHECK(!key.empty() && key[0] != '#');
    FUZZ_CHECK(kivo::lower(key) == key);
    FUZZ_CHECK(kivo::trimWhiteSpace(key) == key && kivo::trimWhiteSpace(value) == value);
    FUZZ_CHECK(key.find_first_of(":\n") == std::string::npos && value.find('\n') == std::string::npos);
    FUZZ_CHECK(text.size() >= key.size() + value.size() + 1);
    // A threshold is a number up to 1000, "off" (any larger number too), or not understood.
    const int level = kivo::Logger::parseLevel(value);
    const bool number = level >= 0 && level <= 1000;
    FUZZ_CHECK(number || level == kivo::Logger::UNSET || level == INT_MAX);
    if (number) FUZZ_CHECK(!value.empty() && value.find_first_not_of("0123456789") == std::string::npos);
    written += key + ": " + value + "\n";
  }
  // The table written back as the file's own lines reads as the same table.
  FUZZ_CHECK(kivo::Props::parse(written) == table);
  return 0;
}
