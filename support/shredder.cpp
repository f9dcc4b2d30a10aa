#include "support/shredder.h"

#include <string.h>
#include <sys/random.h>

#include <cerrno>

#include "support/system_error.h"

namespace kivo {

Shredder::Shredder(std::size_t size) : data_(new char[size + 1]()), size_(size) {}

Shredder::Shredder(Shredder&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

Shredder& Shredder::operator=(Shredder&& other) noexcept {
  if (this != &other) {
    wipe();
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

Shredder::~Shredder() { wipe(); }

void Shredder::wipe() noexcept {
  if (data_ == nullptr) return;
  ::explicit_bzero(data_, size_ + 1);
  delete[] data_;
  data_ = nullptr;
  size_ = 0;
}

void shred(std::string& text) noexcept {
  text.resize(text.capacity());
  ::explicit_bzero(&text[0], text.size());
  text.clear();
}

Shredder Random::newPassword() {
  // 64 symbols, so every random byte maps to one character without bias.
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789#%";
  Shredder password(PASSWORD_LENGTH);
  unsigned char bytes[PASSWORD_LENGTH];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::explicit_bzero(bytes, sizeof bytes);
      KIVO_THROW_ERRNO("%s", "Cannot read the kernel's random source");
    }
    got += static_cast<std::size_t>(n);
  }
  for (std::size_t i = 0; i < PASSWORD_LENGTH; ++i) password.data()[i] = alphabet[bytes[i] & 63];
  ::explicit_bzero(bytes, sizeof bytes);
  return password;
}

}  // namespace kivo
