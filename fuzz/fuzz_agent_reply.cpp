// The decoding of agent replies on any body: it decodes or throws an exception of the support
// library, never anything else, and what it decodes holds what the callers rely on.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz/fuzz_check.h"
#include "support/protocol.h"

namespace {

void checkObject(const kivo::ADObject& object) {
  // Attribute names are looked up without letter case, whatever case the agent sent them in.
  FUZZ_CHECK(object.values("CN") == object.values("cn"));
  const auto& names = object.values(kivo::AD_DN);
  FUZZ_CHECK(object[kivo::AD_DN] == (names.empty() ? object.dn() : names.front()));
}

// Runs one decoder; a support-library exception is a clean refusal of the reply.
template <typename Decode>
void decode(Decode run) {
  try {
    run();
  } catch (const kivo::KIVOException&) {
  } catch (const std::exception& other) {
    std::fprintf(stderr, "decoding threw a foreign exception: %s\n", other.what());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  nlohmann::json result;
  bool decoded = false;
  decode([&] {
    result = kivo::protocol::decodeReply(body);
    decoded = true;
  });
  if (!decoded) return 0;
  FUZZ_CHECK(result.is_object());
  FUZZ_CHECK(!kivo::protocol::nestedDeeperThan(body, kivo::protocol::MAX_NESTING));

  decode([&] {
    const auto objects = kivo::protocol::decodeObjectList(result);
    for (const auto& object : *objects) checkObject(*object);
  });
  decode([&] { checkObject(*kivo::protocol::decodeFetchedObject(result)); });
  decode([&] {
    const auto object = kivo::protocol::decodeKivoObj(result);
    FUZZ_CHECK(!object->sid().isNull());
    FUZZ_CHECK(object->kind() == kivo::KivoObj::USER || object->kind() == kivo::KivoObj::GROUP);
  });
  decode([&] { kivo::protocol::decodeName(result); });
  decode([&] { FUZZ_CHECK(kivo::protocol::decodeRc(result) >= 0); });
  return 0;
}
