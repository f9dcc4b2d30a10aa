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
  /// The process ID written by the holder when the lock could not be had (0 when unknown).
  long holder() const { return holder_; }

 private:
  UniqueFd fd_;
  bool held_ = false;
  long holder_ = 0;
};

}  // namespace kivo
