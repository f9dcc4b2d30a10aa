#pragma once
// Secrets in memory: a text holder that wipes its bytes when released, and new passwords.
#include <cstddef>
#include <string>

namespace kivo {

/// Holds secret text in one fixed buffer (never reallocated, so no stray copies) and
/// wipes it on release. Movable, not copyable.
class Shredder {
 public:
  explicit Shredder(std::size_t size);
  Shredder(Shredder&& other) noexcept;
  Shredder& operator=(Shredder&& other) noexcept;
  Shredder(const Shredder&) = delete;
  Shredder& operator=(const Shredder&) = delete;
  ~Shredder();

  char* data() { return data_; }
  const char* c_str() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  void wipe() noexcept;
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

/// Wipes the bytes of a string that held a secret (its whole capacity).
void shred(std::string& text) noexcept;

class Random {
 public:
  static constexpr std::size_t PASSWORD_LENGTH = 64;
  /// A new password of printable characters from the kernel's random source.
  static Shredder newPassword();
};

}  // namespace kivo
