#pragma once
// Exceptions of the support library. Every failure it reports derives from KIVOException.
#include <exception>
#include <string>

namespace kivo {

class KIVOException : public std::exception {
 public:
  KIVOException(std::string message, std::string className, int rc);
  ~KIVOException() override;
  const char* what() const noexcept override;
  virtual int rc() const noexcept;
  virtual const char* className() const noexcept;
  virtual int classID() const noexcept;

 private:
  std::string message_;
  std::string className_;
  int rc_;
};

/// Records where an exception was thrown besides what KIVOException carries.
class Base_Exception : public KIVOException {
 public:
  Base_Exception(const char* file, int line, const char* message, const char* className, int rc);
  const std::string& sourceFile() const noexcept { return file_; }
  int sourceLine() const noexcept { return line_; }
  int classID() const noexcept override;

 private:
  std::string file_;
  int line_;
};

/// A failed system call; rc is the call's errno or return value.
class SystemException : public Base_Exception {
 public:
  using Base_Exception::Base_Exception;
};

/// A missing file or directory.
class NotFoundException : public Base_Exception {
 public:
  using Base_Exception::Base_Exception;
};

/// A failed exchange with the agent.
class IOException : public Base_Exception {
 public:
  using Base_Exception::Base_Exception;
};

/// Size of the buffer every exception message is formatted into (511 characters kept).
constexpr std::size_t MESSAGE_BUFFER_SIZE = 512;

/// snprintf into a message buffer; longer texts are cut to 511 characters.
std::string formatMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kivo
