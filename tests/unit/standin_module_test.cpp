#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// The stand-in ID-mapper module binds to symbols that only tessary exports, as the real one
// does; this test program does not export them.
TEST(StandInModule, CannotLoadIntoAProgramWithoutTheHostSymbols) {
  const std::string path = std::string(TESSARY_STANDIN_MODULES_DIR) + "/qrx/qrx.so";
  void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle != nullptr) ::dlclose(handle);
  ASSERT_EQ(handle, nullptr);
  EXPECT_NE(std::string(::dlerror()).find("DEBUGLEVEL"), std::string::npos);
}

}  // namespace
