#pragma once
// The Kerberos encryption types that the host's Kerberos configuration permits.
#include <cstdint>
#include <string>
#include <vector>

#include "support/exception.h"

namespace kivo {

class KerberosException : public Base_Exception {
 public:
  using Base_Exception::Base_Exception;
};

/// Stores the permitted encryption types in buffer (in the configuration's order) and returns
/// their count. MIT Kerberos no longer exports a fixed table length, so the buffer is sized
/// from the list the library hands out. configFile names a krb5.conf to use instead of the
/// host's; empty means the host's. Throws KerberosException when the library fails.
int getKrb5EncList(std::vector<std::int32_t>& buffer, const std::string& configFile);

}  // namespace kivo
