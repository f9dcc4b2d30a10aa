#include "support/host.h"

#include <errno.h>
#include <limits.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "support/system_error.h"
#include "support/text.h"

namespace kivo {
namespace {

std::string kernelHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) KIVO_THROW_ERRNO("%s", "Cannot read the host name");
  return name;
}

}  // namespace

std::string shortLocalHostName() {
  const std::string name = kernelHostName();
  return name.substr(0, name.find('.'));
}

std::string longLocalHostName() {
  const std::string name = kernelHostName();
  if (name.find('.') != std::string::npos) return name;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* result = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) return name;
  std::string canonical = result->ai_canonname != nullptr ? result->ai_canonname : name;
  ::freeaddrinfo(result);
  return canonical;
}

std::string PreW2KHostName() { return upper(shortLocalHostName()).substr(0, 15); }

void detect_progname() {
  if (program_invocation_short_name != nullptr && *program_invocation_short_name != '\0') return;
  // The string must live as long as the process: the system library keeps the pointer.
  static std::string name;
  char target[PATH_MAX] = {};
  const ssize_t n = ::readlink("/proc/self/exe", target, sizeof target - 1);
  name = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string("tessary");
  name = name.substr(name.rfind('/') + 1);
  program_invocation_short_name = name.data();
}

}  // namespace kivo
