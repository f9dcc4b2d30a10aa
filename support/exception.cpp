#include "support/exception.h"

#include <cstdarg>
#include <cstdio>
#include <utility>

namespace kivo {

KIVOException::KIVOException(std::string message, std::string className, int rc)
    : message_(std::move(message)), className_(std::move(className)), rc_(rc) {}

KIVOException::~KIVOException() = default;

const char* KIVOException::what() const noexcept { return message_.c_str(); }
int KIVOException::rc() const noexcept { return rc_; }
const char* KIVOException::className() const noexcept { return className_.c_str(); }
int KIVOException::classID() const noexcept { return 0; }

Base_Exception::Base_Exception(const char* file, int line, const char* message, const char* className, int rc)
    : KIVOException(message ? message : "", className ? className : "", rc), file_(file ? file : ""), line_(line) {}

int Base_Exception::classID() const noexcept { return 1; }

std::string formatMessage(const char* format, ...) {
  char buffer[MESSAGE_BUFFER_SIZE];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

}  // namespace kivo
