#include "support/dynamic_library.h"

#include <dlfcn.h>

namespace kivo {
namespace {
std::string loaderError() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown loader error";
}
}  // namespace

DynamicLibrary::~DynamicLibrary() { unload(); }

bool DynamicLibrary::load(const std::string& path) {
  unload();
  ::dlerror();
  handle_ = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle_ == nullptr) error_ = loaderError();
  return handle_ != nullptr;
}

void* DynamicLibrary::symbol(const char* name) {
  if (handle_ == nullptr) return nullptr;
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  if (address == nullptr) error_ = loaderError();
  return address;
}

void DynamicLibrary::unload() {
  if (handle_ != nullptr) ::dlclose(handle_);
  handle_ = nullptr;
}

}  // namespace kivo
