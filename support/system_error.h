#pragma once
// The one place where errno becomes an exception.
#include "support/exception.h"

namespace kivo {

/// Throws SystemException "<formatted text>: <strerror(err)>" with rc = err.
[[noreturn]] void throwSystemError(const char* source, int line, int err, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

/// Throws NotFoundException "<formatted text>: <strerror(err)>" with rc = err.
[[noreturn]] void throwNotFound(const char* source, int line, int err, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace kivo

#define KIVO_THROW_ERRNO(...) ::kivo::throwSystemError("kivo", __LINE__, errno, __VA_ARGS__)
