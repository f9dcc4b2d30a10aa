#include "support/system_error.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace kivo {
namespace {

// Formats the caller's text first and appends the system's error text, so that the
// arguments (often paths) are never read as a format themselves.
__attribute__((format(printf, 2, 0))) std::string systemMessage(int err, const char* format, va_list args) {
  char text[MESSAGE_BUFFER_SIZE];
  std::vsnprintf(text, sizeof text, format, args);
  return formatMessage("%s: %s", text, std::strerror(err));
}

}  // namespace

void throwSystemError(const char* source, int line, int err, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string message = systemMessage(err, format, args);
  va_end(args);
  throw SystemException(source, line, message.c_str(), "kivo::SystemException", err);
}

void throwNotFound(const char* source, int line, int err, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string message = systemMessage(err, format, args);
  va_end(args);
  throw NotFoundException(source, line, message.c_str(), "kivo::NotFoundException", err);
}

const char* reasonOf(int err) { return std::strerror(err); }

const char* reasonOf(const KIVOException& failure) { return reasonOf(failure.rc()); }

}  // namespace kivo
