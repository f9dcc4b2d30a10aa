#pragma once
// The keys and values of Samba's secrets database records, as functions of their inputs.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "support/sid.h"

namespace secrets {

constexpr std::size_t SID_RECORD_SIZE = 68;

/// One record of the secrets database as a run writes it.
struct Record {
  std::string key;    // the key bytes, as stored
  std::string value;  // the value bytes, as stored
  std::string shown;  // the value as messages show it
  bool sid;           // a SID record; else a salting principal
};
/// rc4-hmac keys are not salted, so no salting principal is written for them.
constexpr std::int32_t UNSALTED_ENCTYPE = 23;

/// "service/host@REALM" from the agent's salt: the realm (its first realmLength characters),
/// a four-character service and the host part, without separators. Throws std::out_of_range
/// when the salt is shorter than the realm and the service.
std::string saltingPrincipal(const std::string& desSalt, std::size_t realmLength);

/// The six keys under which the salting principal of one encryption type is stored.
std::vector<std::string> saltingPrincipalKeys(std::int32_t encType, const std::string& shortHostName,
                                              const std::string& hostName, const std::string& realm);

/// Samba's SID structure: revision, count, six authority bytes, 15 host-order sub-authority
/// slots (unused ones zero). The SID must not be null.
std::array<unsigned char, SID_RECORD_SIZE> sidRecord(const kivo::SID& sid);

/// "SECRETS/SID/" and the name in upper case: Samba looks names up in upper case.
std::string sidKey(const std::string& name);

}  // namespace secrets
