#include "setup/secrets/secrets_records.h"

#include <cstring>
#include <stdexcept>

#include "support/text.h"

namespace secrets {

namespace {
const char* const SALTING_PREFIX = "SECRETS/SALTING_PRINCIPAL/";
constexpr std::size_t SERVICE_LENGTH = 4;
}  // namespace

std::string saltingPrincipal(const std::string& desSalt, std::size_t realmLength) {
  if (desSalt.size() < realmLength + SERVICE_LENGTH)
    throw std::out_of_range("The des.salt setting '" + desSalt + "' is shorter than the realm and a service name");
  return desSalt.substr(realmLength, SERVICE_LENGTH) + "/" + desSalt.substr(realmLength + SERVICE_LENGTH) + "@" +
         desSalt.substr(0, realmLength);
}

std::vector<std::string> saltingPrincipalKeys(std::int32_t encType, const std::string& shortHostName,
                                              const std::string& hostName, const std::string& realm) {
  const std::string tail = "@" + realm + "/enctype=" + std::to_string(encType);
  return {
      SALTING_PREFIX + shortHostName + "$" + tail,
      SALTING_PREFIX + kivo::upper(shortHostName) + "$" + tail,
      SALTING_PREFIX + std::string("cifs/") + shortHostName + tail,
      SALTING_PREFIX + std::string("cifs/") + hostName + tail,
      SALTING_PREFIX + std::string("host/") + shortHostName + tail,
      SALTING_PREFIX + std::string("host/") + hostName + tail,
  };
}

std::array<unsigned char, SID_RECORD_SIZE> sidRecord(const kivo::SID& sid) {
  const std::vector<unsigned char> binary = sid.binary();
  if (binary.size() < 8) throw std::invalid_argument("a null SID has no record");
  std::array<unsigned char, SID_RECORD_SIZE> record{};
  std::memcpy(record.data(), binary.data(), 8);
  // The SID type guarantees at most 15 sub-authorities, so every one has its slot.
  for (std::size_t i = 0; i < sid.subAuthorities().size(); ++i) {
    const std::uint32_t value = kivo::GetLoHi32(binary.data() + 8 + 4 * i);
    std::memcpy(record.data() + 8 + 4 * i, &value, sizeof value);
  }
  return record;
}

std::string sidKey(const std::string& name) { return "SECRETS/SID/" + kivo::upper(name); }

}  // namespace secrets
