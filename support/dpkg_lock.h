#pragma once
// dpkg's frontend lock, held while tessary runs a program that changes what packages also
// change (pam-auth-update's files, dpkg's diversions), so that no package run interleaves.
#include <sys/types.h>

#include <chrono>
#include <string>

#include "support/files.h"

namespace kivo {

class DpkgFrontendLock {
 public:
  /// Where dpkg and apt take it.
  static constexpr const char* PATH = "/var/lib/dpkg/lock-frontend";
  /// How long a run waits for a package run to finish.
  static constexpr std::chrono::seconds WAIT{30};

  /// Takes the lock as dpkg and apt do (a whole-file fcntl write lock, the file created 0640
  /// when missing), waiting up to wait. On a host without dpkg's database directory there is
  /// nothing to lock and held() is true. Throws SystemException when the file cannot be used.
  explicit DpkgFrontendLock(std::chrono::milliseconds wait = WAIT);
  /// Released with the descriptor.
  ~DpkgFrontendLock() = default;
  bool held() const { return held_; }
  /// The process holding the lock when the wait ended; 0 when unknown.
  pid_t holder() const { return holder_; }
  /// What a program run under the lock is told, so that dpkg does not wait for the lock itself.
  static constexpr const char* CHILD_SETTING = "DPKG_FRONTEND_LOCKED=1";

 private:
  UniqueFd fd_;
  bool held_ = false;
  pid_t holder_ = 0;
};

}  // namespace kivo
