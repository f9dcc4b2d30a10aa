#pragma once
// One changing run at a time: an exclusive lock on a lock file, held for the life of the object.
#include <string>

#include "support/files.h"

namespace kivo {

class RunLock {
 public:
  /// Waits up to waitMs for the lock on path (created 0600 when missing). On success the file
  /// holds this process's ID. Throws SystemException when the file cannot be used.
  RunLock(const std::string& path, int waitMs);
  bool held() const { return held_; }
  /// Held without a lock file: path is missing on a read-only file system, where no other run
  /// can make it either.
  bool unguarded() const { return unguarded_; }
  /// The process ID of the run holding the lock when it could not be had; 0 when the holder is
  /// not a run of this program (or the ID in the file is stale).
  long holder() const { return holder_; }

 private:
  UniqueFd fd_;
  bool held_ = false;
  bool unguarded_ = false;
  long holder_ = 0;
};

}  // namespace kivo
