// The reading of the agent's join state (join.json) on any text, and the nesting scan that is
// run before any agent JSON is parsed, checked against nlohmann's own reading.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz/fuzz_check.h"
#include "support/agent.h"
#include "support/protocol.h"

namespace {

using json = nlohmann::json;

// Arrays and objects inside one another; only called on values within the nesting limit.
std::size_t depthOf(const json& value) {
  if (!value.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const json& child : value) deepest = std::max(deepest, depthOf(child));
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool tooDeep = kivo::protocol::nestedDeeperThan(text, kivo::protocol::MAX_NESTING);
  const json parsed = tooDeep ? json(json::value_t::discarded) : json::parse(text, nullptr, false);
  if (!parsed.is_discarded()) {
    // The scan counts what nlohmann builds, no more and no less.
    const std::size_t depth = depthOf(parsed);
    FUZZ_CHECK(!kivo::protocol::nestedDeeperThan(text, depth));
    FUZZ_CHECK(depth == 0 || kivo::protocol::nestedDeeperThan(text, depth - 1));
  }

  for (const char* key : {"domain", "host", "ntlm.domain", "des.salt"}) {
    std::string value;
    bool read = false;
    try {
      value = kivo::settingFromJoinState(text, key);
      read = true;
    } catch (const kivo::IOException&) {
    }
    // Read exactly when the text is an object, within the nesting limit, with this text setting.
    const bool present = parsed.is_object() && parsed.contains(key) && parsed[key].is_string();
    FUZZ_CHECK(read == present);
    if (read) FUZZ_CHECK(value == parsed[key].get<std::string>());
  }
  return 0;
}
