#include "support/libtdb.h"

#include <fcntl.h>
#include <tdb.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace kivo {
namespace {

int openErrorCode() { return errno != 0 ? errno : -1; }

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

int forwardRecord(tdb_context*, TDB_DATA key, TDB_DATA value, void* state) {
  auto* control = static_cast<traverse_control*>(state);
  control->key = key.dptr;
  control->keySize = key.dsize;
  control->value = value.dptr;
  control->valueSize = value.dsize;
  return control->callback != nullptr ? control->callback(control) : 0;
}

}  // namespace

LibTdbSo::LibTdbSo(const std::string& library) {
  if (!library.empty()) throw std::invalid_argument("only the system's tdb library is available");
}

LibTdbSo::~LibTdbSo() { close(); }

int LibTdbSo::open(const std::string& path, int openFlags, mode_t mode) {
  close();
  errno = 0;
  db_ = ::tdb_open(path.c_str(), 0, TDB_DEFAULT, openFlags | O_CLOEXEC, mode);
  if (db_ == nullptr) return openErrorCode();
  if ((openFlags & O_ACCMODE) == O_RDONLY) return 0;
  // Held until close: every record of this session is written without waiting on others.
  if (!lockWithin(db_, lockWaitMs_)) {
    ::tdb_close(db_);
    db_ = nullptr;
    return LOCK_TIMEOUT_CODE;
  }
  locked_ = true;
  return 0;
}

int LibTdbSo::write(const std::string& key, const void* data, std::size_t size) {
  if (db_ == nullptr) return TDB_ERR_IO;
  TDB_DATA k{reinterpret_cast<unsigned char*>(const_cast<char*>(key.data())), key.size()};
  TDB_DATA v{static_cast<unsigned char*>(const_cast<void*>(data)), size};
  if (::tdb_store(db_, k, v, TDB_REPLACE) == 0) return 0;
  const int code = ::tdb_error(db_);
  return code != TDB_SUCCESS ? code : -1;
}

int LibTdbSo::traverse(const std::string& path, traverse_control* control) {
  const int opened = open(path, O_RDONLY, 0);
  if (opened != 0) return opened;
  // A read-only database takes no locks in libtdb, so a writer elsewhere cannot block this.
  const int visited = ::tdb_traverse_read(db_, forwardRecord, control);
  int code = 0;
  if (visited < 0) {
    code = ::tdb_error(db_);
    if (code == TDB_SUCCESS) code = -1;
  }
  control->count = visited < 0 ? 0 : visited;
  control->key = control->value = nullptr;
  control->keySize = control->valueSize = 0;
  const int closed = close();
  return code != 0 ? code : closed;
}

int LibTdbSo::close() {
  if (db_ == nullptr) return 0;
  if (locked_) ::tdb_unlockall(db_);
  locked_ = false;
  const int result = ::tdb_close(db_);
  db_ = nullptr;
  return result == 0 ? 0 : -1;
}

}  // namespace kivo
