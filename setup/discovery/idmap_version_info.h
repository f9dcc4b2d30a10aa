#pragma once
#include <cstdint>

/// The version structure that the Samba ID-mapper module hands out. It lives in the module's
/// memory and is valid only while the module is loaded; tessary never writes or frees it.
extern "C" struct _IDMapQrxVersionInfo {
  const char* samba_version;  // Samba version the module was built for; may be null
  const char* idmap_version;  // the module's own version
  std::int32_t interface_version;
  std::int32_t api_major_version;
  std::int32_t api_minor_version;
};
