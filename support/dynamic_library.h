#pragma once
// A library loaded at run time with lazy binding, unloaded when released.
#include <string>

namespace kivo {

class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  ~DynamicLibrary();
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  /// Loads path; false with the loader's error text in error() when it cannot.
  bool load(const std::string& path);
  /// The address of an exported symbol, or null with the loader's error text in error().
  void* symbol(const char* name);
  void unload();
  const std::string& error() const { return error_; }

 private:
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace kivo
