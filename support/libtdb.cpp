#include "support/libtdb.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <tdb.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace kivo {
namespace {

int openErrorCode() { return errno != 0 ? errno : -1; }

int errorCode(tdb_context* db) {
  const int code = ::tdb_error(db);
  return code != TDB_SUCCESS ? code : -1;
}

// The first bytes of every tdb file, the terminating zero byte included.
const char TDB_MAGIC[] = "TDB file\n";

// Why libtdb could not open path; code is the errno its open left. libtdb reports a file
// whose header it cannot use as EIO, so the header is looked at to say which kind it is.
std::string describeOpenFailure(const std::string& path, int code) {
  if (code != EIO) return code > 0 ? std::strerror(code) : "libtdb gave no reason";
  char header[sizeof TDB_MAGIC] = {};
  ssize_t got = -1;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    do {
      got = ::pread(fd, header, sizeof header, 0);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
  }
  if (got < 0) return std::strerror(EIO);
  if (got == 0) return "an empty file, not a tdb database";
  if (static_cast<std::size_t>(got) < sizeof header || std::memcmp(header, TDB_MAGIC, sizeof header) != 0)
    return "not a tdb database (its header is damaged, or it is another kind of file)";
  return "libtdb cannot use its header (damaged, or from an incompatible tdb version)";
}

// Takes the whole-database lock without blocking, retrying until the deadline.
bool lockWithin(tdb_context* db, int milliseconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    const int got = ::tdb_lockall_nonblock(db);
    if (got == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(50 * 1000);
  }
}

volatile sig_atomic_t lockWaitOver = 0;

void endLockWait(int) { lockWaitOver = 1; }

// Bounds the blocking lock waits of libtdb's transaction calls, which have no non-blocking
// form (a transaction waits for the locks of the whole database): once the wait is over, a
// timer raises SIGALRM every 50 ms, without SA_RESTART, so a waiting lock call returns EINTR,
// and libtdb gives the lock up when it finds the flag it was given set. The repetition
// reaches a lock call entered just after a signal. Previous handler and timer come back at
// the end of the scope.
class LockWaitLimit {
 public:
  LockWaitLimit(tdb_context* db, int milliseconds) : db_(db) {
    lockWaitOver = 0;
    struct sigaction action {};
    action.sa_handler = endLockWait;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGALRM, &action, &previousAction_);
    const int wait = milliseconds > 0 ? milliseconds : 1;  // a zero time would not start the timer
    itimerval timer{};
    timer.it_value.tv_sec = wait / 1000;
    timer.it_value.tv_usec = (wait % 1000) * 1000;
    timer.it_interval.tv_usec = 50 * 1000;
    ::setitimer(ITIMER_REAL, &timer, &previousTimer_);
    ::tdb_setalarm_sigptr(db_, &lockWaitOver);
  }
  ~LockWaitLimit() {
    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);  // a signal raised before this is taken by endLockWait
    ::sigaction(SIGALRM, &previousAction_, nullptr);
    ::setitimer(ITIMER_REAL, &previousTimer_, nullptr);
    ::tdb_setalarm_sigptr(db_, nullptr);
  }
  LockWaitLimit(const LockWaitLimit&) = delete;
  LockWaitLimit& operator=(const LockWaitLimit&) = delete;

  bool over() const { return lockWaitOver != 0; }

 private:
  tdb_context* db_;
  struct sigaction previousAction_ {};
  itimerval previousTimer_{};
};

int forwardRecord(tdb_context*, TDB_DATA key, TDB_DATA value, void* state) {
  auto* control = static_cast<traverse_control*>(state);
  control->key = key.dptr;
  control->keySize = key.dsize;
  control->value = value.dptr;
  control->valueSize = value.dsize;
  return control->callback != nullptr ? control->callback(control) : 0;
}

TDB_DATA keyOf(const std::string& key) {
  return TDB_DATA{reinterpret_cast<unsigned char*>(const_cast<char*>(key.data())), key.size()};
}

}  // namespace

LibTdbSo::LibTdbSo(const std::string& library) {
  if (!library.empty()) throw std::invalid_argument("only the system's tdb library is available");
}

LibTdbSo::~LibTdbSo() { close(); }

int LibTdbSo::open(const std::string& path, int openFlags, mode_t mode) {
  close();
  openFailure_.clear();
  errno = 0;
  db_ = ::tdb_open(path.c_str(), 0, TDB_DEFAULT, openFlags | O_CLOEXEC, mode);
  if (db_ == nullptr) {
    const int code = openErrorCode();
    openFailure_ = describeOpenFailure(path, code);
    return code;
  }
  if ((openFlags & O_ACCMODE) == O_RDONLY) return 0;
  // Held until close or begin: every record of this session is written without waiting on others.
  if (!lockWithin(db_, lockWaitMs_)) {
    ::tdb_close(db_);
    db_ = nullptr;
    openFailure_ = "locked by another process";
    return LOCK_TIMEOUT_CODE;
  }
  locked_ = true;
  return 0;
}

int LibTdbSo::write(const std::string& key, const void* data, std::size_t size) {
  if (db_ == nullptr) return TDB_ERR_IO;
  TDB_DATA v{static_cast<unsigned char*>(const_cast<void*>(data)), size};
  if (::tdb_store(db_, keyOf(key), v, TDB_REPLACE) == 0) return 0;
  return errorCode(db_);
}

int LibTdbSo::read(const std::string& key, std::string& value) {
  if (db_ == nullptr) return TDB_ERR_IO;
  const TDB_DATA found = ::tdb_fetch(db_, keyOf(key));
  if (found.dptr == nullptr) return errorCode(db_);
  value.assign(reinterpret_cast<const char*>(found.dptr), found.dsize);
  std::free(found.dptr);
  return 0;
}

int LibTdbSo::begin() {
  if (db_ == nullptr) return TDB_ERR_IO;
  // libtdb starts no transaction while its handle holds other locks.
  if (locked_) ::tdb_unlockall(db_);
  locked_ = false;
  const LockWaitLimit limit(db_, lockWaitMs_);
  if (::tdb_transaction_start(db_) == 0) return 0;
  return limit.over() ? LOCK_TIMEOUT_CODE : errorCode(db_);
}

int LibTdbSo::commit() {
  if (db_ == nullptr || !::tdb_transaction_active(db_)) return TDB_ERR_EINVAL;
  int code = 0;
  {
    const LockWaitLimit limit(db_, lockWaitMs_);
    if (::tdb_transaction_commit(db_) != 0) code = limit.over() ? LOCK_TIMEOUT_CODE : errorCode(db_);
  }
  // libtdb ends a failed commit itself, having put the file back, except when only the final
  // flush failed: the writes are in the file then, and the transaction is still open.
  if (code != 0 && ::tdb_transaction_active(db_)) {
    cancel();
    return FLUSH_FAILED_CODE;
  }
  return code;
}

void LibTdbSo::cancel() {
  if (db_ != nullptr && ::tdb_transaction_active(db_)) ::tdb_transaction_cancel(db_);
}

int LibTdbSo::traverse(const std::string& path, traverse_control* control) {
  const int opened = open(path, O_RDONLY, 0);
  if (opened != 0) return opened;
  // A read-only database takes no locks in libtdb, so a writer elsewhere cannot block this.
  const int visited = ::tdb_traverse_read(db_, forwardRecord, control);
  int code = 0;
  if (visited < 0) code = errorCode(db_);
  control->count = visited < 0 ? 0 : visited;
  control->key = control->value = nullptr;
  control->keySize = control->valueSize = 0;
  const int closed = close();
  return code != 0 ? code : closed;
}

int LibTdbSo::close() {
  if (db_ == nullptr) return 0;
  cancel();
  if (locked_) ::tdb_unlockall(db_);
  locked_ = false;
  const int result = ::tdb_close(db_);
  db_ = nullptr;
  return result == 0 ? 0 : -1;
}

}  // namespace kivo
