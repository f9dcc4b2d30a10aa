#pragma once
// A library loaded at run time with lazy binding, unloaded when released, and the check that
// stands before root loads or runs a file another package installed.
#include <string>

namespace kivo {

class FileSystem;

/// Why root must not load or run the file at path; "" when nothing stands against it. The path
/// must be absolute; the file it ends in and every directory it leads through, "/" and the
/// directories that symbolic links on the way lead to included, must be owned by root and not
/// writable by group or others, and the file must be a regular file. A path where nothing is
/// gives "": nothing can be loaded or run from it, and only root could put something there.
/// The reason names the component at fault.
std::string componentRefusal(FileSystem& fs, const std::string& path);

/// Why root must not run the program at path; "" when it may. As componentRefusal, except that a
/// missing program is refused ("<path> is missing"), and a script ("#!" on its first line) is
/// refused when its interpreter is.
std::string programRefusal(FileSystem& fs, const std::string& path);

class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  ~DynamicLibrary();
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  /// Loads path when componentRefusal on the machine's file system has nothing against it;
  /// false with that reason or the loader's error text in error() when it does not load it.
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
