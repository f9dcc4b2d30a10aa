#include "support/kerberos.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "tests/unit/scratch_dir.h"

namespace {

using tessary_test::ScratchDir;

TEST(Kerberos, PermittedEncryptionTypesFollowTheConfiguration) {
  ScratchDir dir;
  std::ofstream(dir / "krb5.conf")
      << "[libdefaults]\n"
         "  allow_weak_crypto = true\n"
         "  permitted_enctypes = aes256-cts-hmac-sha1-96 aes128-cts-hmac-sha1-96 rc4-hmac\n";
  std::vector<std::int32_t> types;
  EXPECT_EQ(kivo::getKrb5EncList(types, dir / "krb5.conf"), 3);
  EXPECT_EQ(types, (std::vector<std::int32_t>{18, 17, 23}));

  std::ofstream(dir / "strong.conf") << "[libdefaults]\n  permitted_enctypes = aes256-cts-hmac-sha384-192\n";
  EXPECT_EQ(kivo::getKrb5EncList(types, dir / "strong.conf"), 1);
  EXPECT_EQ(types, (std::vector<std::int32_t>{20}));

  // The library's own defaults when the configuration names none.
  std::ofstream(dir / "empty.conf") << "[libdefaults]\n";
  EXPECT_GT(kivo::getKrb5EncList(types, dir / "empty.conf"), 0);
  EXPECT_NE(std::find(types.begin(), types.end(), 18), types.end());
}

}  // namespace
