#include "support/libtdb.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tdb.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>

#include "support/files.h"
#include "tests/unit/scratch_dir.h"

namespace {

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

using tessary_test::ScratchDir;
using Records = std::map<std::string, std::string>;

Records readAll(const std::string& path, int& rc, int& count) {
  Records records;
  kivo::traverse_control control{};
  control.context = &records;
  control.callback = [](kivo::traverse_control* c) {
    auto* out = static_cast<Records*>(c->context);
    (*out)[std::string(reinterpret_cast<const char*>(c->key), c->keySize)] =
        std::string(reinterpret_cast<const char*>(c->value), c->valueSize);
    return 0;
  };
  kivo::LibTdbSo db("");
  rc = db.traverse(path, &control);
  count = control.count;
  return records;
}

std::string runTool(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  char buffer[4096];
  size_t n;
  while (pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, n);
  return out;
}

TEST(LibTdb, WritesRawKeysThatAnIndependentReaderSees) {
  ScratchDir dir;
  const std::string path = dir / "secrets.tdb";
  kivo::LibTdbSo db("");
  ASSERT_EQ(db.open(path, O_RDWR | O_CREAT, 0600), 0);
  const unsigned char sid[4] = {1, 4, 0, 0};
  EXPECT_EQ(db.write("SECRETS/SID/EXAMPLE", sid, sizeof sid), 0);
  EXPECT_EQ(db.write("UID 500", "S-1-5-21-1-2-3-1104", 20), 0);  // value with its zero byte
  EXPECT_EQ(db.close(), 0);
  EXPECT_EQ(modeOf(path), 0600U);

  int rc = -1;
  int count = 0;
  const Records records = readAll(path, rc, count);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(records.at("SECRETS/SID/EXAMPLE"), std::string("\x01\x04\x00\x00", 4));
  EXPECT_EQ(records.at("UID 500"), std::string("S-1-5-21-1-2-3-1104\0", 20));

  if (::access("/usr/bin/tdbdump", X_OK) != 0) GTEST_SKIP() << "tdbdump (tdb-tools) is not installed";
  const std::string dump = runTool("/usr/bin/tdbdump " + path);
  EXPECT_NE(dump.find("key(19) = \"SECRETS/SID/EXAMPLE\""), std::string::npos) << dump;
  EXPECT_NE(dump.find("data(4) = \"\\01\\04\\00\\00\""), std::string::npos) << dump;
}

TEST(LibTdb, ReopeningKeepsRecordsAndMode) {
  ScratchDir dir;
  const std::string path = dir / "secrets.tdb";
  {
    kivo::LibTdbSo db("");
    ASSERT_EQ(db.open(path, O_RDWR | O_CREAT, 0600), 0);
    ASSERT_EQ(db.write("first", "1", 1), 0);
  }  // closed by the destructor
  ::chmod(path.c_str(), 0640);
  kivo::LibTdbSo db("");
  ASSERT_EQ(db.open(path, O_RDWR | O_CREAT, 0600), 0);
  ASSERT_EQ(db.write("second", "2", 1), 0);
  db.close();
  int rc = -1;
  int count = 0;
  EXPECT_EQ(readAll(path, rc, count).size(), 2U);
  EXPECT_EQ(modeOf(path), 0640U);
}

TEST(LibTdb, DamagedOrMissingFilesGiveCodesNotCrashes) {
  ScratchDir dir;
  std::ofstream(dir / "text.tdb") << std::string(4096, 'x');
  {
    kivo::LibTdbSo db("");
    ASSERT_EQ(db.open(dir / "good.tdb", O_RDWR | O_CREAT, 0600), 0);
    for (int i = 0; i < 200; ++i) db.write("key" + std::to_string(i), "value-value-value", 17);
  }
  struct stat st {};
  ::stat((dir / "good.tdb").c_str(), &st);
  ASSERT_EQ(::truncate((dir / "good.tdb").c_str(), st.st_size / 2), 0);

  for (const char* name : {"missing.tdb", "text.tdb", "good.tdb"}) {
    int rc = 0;
    int count = -1;
    readAll(dir / name, rc, count);
    EXPECT_NE(rc, 0) << name;
  }
  kivo::LibTdbSo closed("");
  EXPECT_NE(closed.write("k", "v", 1), 0);
  EXPECT_THROW(kivo::LibTdbSo("libtdb.so.1"), std::invalid_argument);
}

TEST(LibTdb, ADatabaseLockedByAnotherProcessIsGivenUpInBoundedTime) {
  ScratchDir dir;
  const std::string path = dir / "secrets.tdb";
  {
    kivo::LibTdbSo db("");
    ASSERT_EQ(db.open(path, O_RDWR | O_CREAT, 0600), 0);
    ASSERT_EQ(db.write("key", "value", 5), 0);
  }
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    tdb_context* db = ::tdb_open(path.c_str(), 0, TDB_DEFAULT, O_RDWR, 0600);
    if (db == nullptr || ::tdb_lockall(db) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);

  const auto start = std::chrono::steady_clock::now();
  kivo::LibTdbSo writer("");
  writer.setLockWait(300);
  EXPECT_EQ(writer.open(path, O_RDWR, 0600), kivo::LibTdbSo::LOCK_TIMEOUT_CODE);
  kivo::LibTdbSo reader("");
  reader.setLockWait(300);
  kivo::traverse_control control{};
  EXPECT_EQ(reader.traverse(path, &control), 0);  // readers take no locks, so they never wait
  EXPECT_EQ(control.count, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_EQ(writer.open(path, O_RDWR, 0600), 0);  // free again
}

}  // namespace
