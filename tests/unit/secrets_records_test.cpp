#include "setup/secrets/secrets_records.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(SecretsRecords, SaltingPrincipalSplitsTheSaltByLength) {
  const std::size_t realm = std::strlen("EXAMPLE.COM");
  EXPECT_EQ(secrets::saltingPrincipal("EXAMPLE.COMhostfilesrv.example.com", realm),
            "host/filesrv.example.com@EXAMPLE.COM");
  EXPECT_EQ(secrets::saltingPrincipal("EXAMPLE.COMhost", realm), "host/@EXAMPLE.COM");    // exactly realm + service
  EXPECT_EQ(secrets::saltingPrincipal("OTHER.REALMcifsx", realm), "cifs/x@OTHER.REALM");  // taken by length alone
  EXPECT_THROW(secrets::saltingPrincipal("EXAMPLE.COMhos", realm), std::out_of_range);
}

TEST(SecretsRecords, SixKeysPerEncryptionType) {
  const std::vector<std::string> keys =
      secrets::saltingPrincipalKeys(3, "filesrv", "filesrv.example.com", "EXAMPLE.COM");
  const std::vector<std::string> expected = {
      "SECRETS/SALTING_PRINCIPAL/filesrv$@EXAMPLE.COM/enctype=3",
      "SECRETS/SALTING_PRINCIPAL/FILESRV$@EXAMPLE.COM/enctype=3",
      "SECRETS/SALTING_PRINCIPAL/cifs/filesrv@EXAMPLE.COM/enctype=3",
      "SECRETS/SALTING_PRINCIPAL/cifs/filesrv.example.com@EXAMPLE.COM/enctype=3",
      "SECRETS/SALTING_PRINCIPAL/host/filesrv@EXAMPLE.COM/enctype=3",
      "SECRETS/SALTING_PRINCIPAL/host/filesrv.example.com@EXAMPLE.COM/enctype=3",
  };
  EXPECT_EQ(keys, expected);
}

TEST(SecretsRecords, SidRecordHasSambasLayout) {
  const auto record = secrets::sidRecord(kivo::SID("S-1-5-21-1-2-3"));
  const unsigned char head[8] = {1, 4, 0, 0, 0, 0, 0, 5};
  EXPECT_EQ(std::memcmp(record.data(), head, 8), 0);
  const std::uint32_t slots[4] = {21, 1, 2, 3};
  EXPECT_EQ(std::memcmp(record.data() + 8, slots, sizeof slots), 0);
  for (std::size_t i = 24; i < record.size(); ++i) EXPECT_EQ(record[i], 0) << "byte " << i;

  const auto full = secrets::sidRecord(kivo::SID("S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-4294967295"));
  std::uint32_t last = 0;
  std::memcpy(&last, full.data() + 8 + 14 * 4, sizeof last);
  EXPECT_EQ(last, 4294967295U);
  EXPECT_THROW(secrets::sidRecord(kivo::SID()), std::invalid_argument);
  EXPECT_EQ(secrets::sidKey("Example"), "SECRETS/SID/EXAMPLE");
}

}  // namespace
