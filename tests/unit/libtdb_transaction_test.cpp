// Transactions and refused files of the tdb wrapper, against the system's libtdb.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <tdb.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "support/libtdb.h"
#include "tests/unit/scratch_dir.h"

namespace {

using tessary_test::ScratchDir;

std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value under key in the database at path, read by a handle of its own; "(none)" when absent.
std::string valueIn(const std::string& path, const std::string& key) {
  kivo::LibTdbSo db("");
  if (db.open(path, O_RDWR, 0600) != 0) return "(cannot open)";
  std::string value;
  const int code = db.read(key, value);
  return code == 0 ? value : code == kivo::LibTdbSo::NOT_FOUND_CODE ? "(none)" : "(error)";
}

void makeDatabase(const std::string& path) {
  kivo::LibTdbSo db("");
  ASSERT_EQ(db.open(path, O_RDWR | O_CREAT, 0600), 0);
  ASSERT_EQ(db.write("kept", "old", 3), 0);
}

TEST(LibTdbTransaction, CommitStoresEveryWriteAndCancelOrCloseNone) {
  ScratchDir dir;
  const std::string path = dir / "secrets.tdb";
  makeDatabase(path);
  const struct {
    const char* what;
    void (*end)(kivo::LibTdbSo&);
    const char* expected;  // the value of "new" afterwards
  } cases[] = {
      {"cancelled", [](kivo::LibTdbSo& db) { db.cancel(); }, "(none)"},
      {"closed without commit", [](kivo::LibTdbSo& db) { EXPECT_EQ(db.close(), 0); }, "(none)"},
      {"committed", [](kivo::LibTdbSo& db) { EXPECT_EQ(db.commit(), 0); }, "value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kivo::LibTdbSo db("");
    ASSERT_EQ(db.open(path, O_RDWR, 0600), 0);
    ASSERT_EQ(db.begin(), 0);
    ASSERT_EQ(db.write("new", "value", 5), 0);
    ASSERT_EQ(db.write("kept", "changed", 7), 0);
    std::string seen;
    EXPECT_EQ(db.read("new", seen), 0);  // the transaction sees its own writes
    EXPECT_EQ(seen, "value");
    c.end(db);
    db.close();
    EXPECT_EQ(valueIn(path, "new"), c.expected);
    EXPECT_EQ(valueIn(path, "kept"), std::string(c.expected) == "value" ? "changed" : "old");
  }
  kivo::LibTdbSo closed("");
  EXPECT_NE(closed.begin(), 0);
  EXPECT_NE(closed.commit(), 0);
}

TEST(LibTdbTransaction, FilesThatAreNotDatabasesAreRefusedUntouched) {
  ScratchDir dir;
  makeDatabase(dir / "good.tdb");
  const std::string good = bytesOf(dir / "good.tdb");
  const struct {
    const char* name;
    std::string content;
    const char* reason;
  } cases[] = {
      {"empty", "", "an empty file, not a tdb database"},
      {"text", std::string(4096, 'x'), "not a tdb database (its header is damaged, or it is another kind of file)"},
      {"damaged magic", "TDB fil!" + good.substr(8), "not a tdb database"},
      // The version field follows the 32 bytes of the magic text.
      {"other version", good.substr(0, 32) + "\x01\x02\x03\x04" + good.substr(36), "libtdb cannot use its header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    std::ofstream(path, std::ios::binary) << c.content;
    kivo::LibTdbSo db("");
    EXPECT_NE(db.open(path, O_RDWR, 0600), 0);
    EXPECT_NE(db.openFailure().find(c.reason), std::string::npos) << db.openFailure();
    EXPECT_EQ(bytesOf(path), c.content);
  }
  kivo::LibTdbSo db("");
  EXPECT_EQ(db.open(dir / "missing", O_RDWR, 0600), ENOENT);
  EXPECT_EQ(db.openFailure(), "No such file or directory");
  EXPECT_EQ(db.open(dir / "good.tdb", O_RDWR, 0600), 0);
  EXPECT_EQ(db.openFailure(), "");
}

void noteSignal(int) {}

TEST(LibTdbTransaction, ACommitThatAnotherProcessBlocksIsGivenUpInBoundedTime) {
  ScratchDir dir;
  const std::string path = dir / "secrets.tdb";
  makeDatabase(path);
  struct sigaction own {};
  own.sa_handler = noteSignal;
  ASSERT_EQ(::sigaction(SIGALRM, &own, nullptr), 0);

  // Another process reads the whole database meanwhile and does not let go: the commit
  // cannot take the write lock it needs. It opens the file before this process does: libtdb
  // refuses a second handle of one file in a process, and a child inherits the first.
  int go[2];
  int ready[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t reader = ::fork();
  if (reader == 0) {
    ::close(go[1]);
    ::close(ready[0]);
    tdb_context* db = ::tdb_open(path.c_str(), 0, TDB_DEFAULT, O_RDWR, 0600);
    char start = 0;
    if (db == nullptr || ::read(go[0], &start, 1) != 1 || ::tdb_lockall_read(db) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(go[0]);
  ::close(ready[1]);
  kivo::LibTdbSo writer("");
  writer.setLockWait(300);
  ASSERT_EQ(writer.open(path, O_RDWR, 0600), 0);
  ASSERT_EQ(writer.begin(), 0);
  ASSERT_EQ(writer.write("new", "value", 5), 0);
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);  // end of file when the reader failed

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(writer.commit(), kivo::LibTdbSo::LOCK_TIMEOUT_CODE);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  writer.close();
  struct sigaction after {};
  ::sigaction(SIGALRM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, &noteSignal);  // the caller's handler is back

  ::kill(reader, SIGKILL);
  ::waitpid(reader, nullptr, 0);
  ::close(go[1]);
  ::close(ready[0]);
  ::signal(SIGALRM, SIG_DFL);
  EXPECT_EQ(valueIn(path, "new"), "(none)");
  EXPECT_EQ(valueIn(path, "kept"), "old");
}

}  // namespace
