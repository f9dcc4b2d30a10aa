// SID text and binary parsing on any bytes: either a clean InvalidSidException or a SID whose
// text and binary forms read back as the same SID.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "support/sid.h"

namespace {

void checkRoundTrips(const kivo::SID& sid) {
  FUZZ_CHECK(!sid.isNull());
  FUZZ_CHECK(sid.subAuthorities().size() <= kivo::SID::MAX_SUB_AUTHORITIES);
  const std::vector<unsigned char> bytes = sid.binary();
  FUZZ_CHECK(bytes.size() == 8 + 4 * sid.subAuthorities().size());
  FUZZ_CHECK(kivo::SID::fromBinary(bytes.data(), bytes.size()) == sid);
  const std::string text = sid.toMSString();
  const kivo::SID reread(text);
  FUZZ_CHECK(reread == sid);
  FUZZ_CHECK(reread.toMSString() == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    checkRoundTrips(kivo::SID(std::string(reinterpret_cast<const char*>(data), size)));
  } catch (const kivo::InvalidSidException&) {
  }
  try {
    const kivo::SID sid = kivo::SID::fromBinary(data, size);
    // A binary form that reads is exactly the encoding of what it read.
    FUZZ_CHECK(sid.binary() == std::vector<unsigned char>(data, data + size));
    checkRoundTrips(sid);
  } catch (const kivo::InvalidSidException&) {
  }
  return 0;
}
