// The agent's client API library and the Samba ID-mapper module: found, loaded once to read
// their versions, and unloaded again.
#include <sys/stat.h>

#include "setup/discovery/idmap_version_info.h"
#include "setup/samba_setup.h"
#include "setup/system_paths.h"
#include "support/dynamic_library.h"

namespace {

const char* const VELAPI_NAME = "libvelapi";
const char* const IDMAP_NAME = "qrx";
constexpr int EXPECTED_STRUCTURE_VERSION = 2;

using VersionFunction = int (*)();
using VersionInfoFunction = int (*)(_IDMapQrxVersionInfo**);

bool statable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

template <typename Function>
Function entryPoint(kivo::DynamicLibrary& library, const char* name) {
  return reinterpret_cast<Function>(library.symbol(name));
}

const char* textOrNone(const char* text) { return text != nullptr ? text : "(none)"; }

}  // namespace

void SambaSetup::findLibVELAPI() {
  const std::string firstChoice = std::string(syspath::VELAPI_DIRECTORY) + "/" + VELAPI_NAME + ".so";
  progress("Looking for QRX VELAPI library - %s .....", firstChoice.c_str());
  velapiLibraryPath =
      statable(firstChoice) ? firstChoice : kivo::SambaInfo::findLib(syspath::VELAPI_DIRECTORY, VELAPI_NAME);
  if (velapiLibraryPath.empty()) THROW_SETUP(rc::VELAPI_NOT_FOUND, "Our libVELAPI can't be found!");
  checkVELAPILibrary();
}

void SambaSetup::checkVELAPILibrary() {
  if (params->force) {
    progress("Force option is set, skip checking for VELAPI library. ");
    return;
  }
  progress("   VELAPI library = %s", velapiLibraryPath.c_str());
  kivo::DynamicLibrary library;
  if (!library.load(velapiLibraryPath))
    THROW_SETUP(rc::VELAPI_LOAD_FAILED, "Failed to load VELAPI library(%s)", library.error().c_str());
  const auto major = entryPoint<VersionFunction>(library, "qrxGetMajorVersion");
  if (major == nullptr)
    THROW_SETUP(rc::VELAPI_VERSION_FAILED, "Failed to get VELAPI version (%s)", library.error().c_str());
  // The library's minor version comes from its optional companion entry point.
  const auto minor = entryPoint<VersionFunction>(library, "qrxGetMinorVersion");
  progress("   Current VELAPI Library Version = %d.%d", major(), minor != nullptr ? minor() : 0);
}

std::string SambaSetup::findIDMapper() {
  // The module directory is the build's LIBDIR: a build that could not be asked, or whose
  // answer was not taken, names no place to look. Every run that gets past initialisation has
  // come through here, so none goes on with such a build's paths.
  const std::string& refusal = interop.sambaInfo.refusal;
  if (!refusal.empty())
    THROW_SETUP(rc::SAMBA_WRONG_VERSION, "The Samba under %s cannot be used: %s", interop.sambaInfo.basePath.c_str(),
                refusal.c_str());
  // Nor with a configuration that Samba would not load: its paths are not Samba's.
  const std::string& unloadable = interop.sambaInfo.configProblem;
  if (!unloadable.empty()) THROW_SETUP(rc::SMB_CONF_MERGE_FAILED, "%s", unloadable.c_str());
  const std::string moduleDirectory = interop.sambaInfo.libDir + "/idmap";
  const std::string firstChoice = moduleDirectory + "/" + IDMAP_NAME + ".so";
  progress("Looking for QRX IDmapper - %s .....", moduleDirectory.c_str());
  const std::string found = statable(firstChoice) ? firstChoice : kivo::SambaInfo::findLib(moduleDirectory, IDMAP_NAME);
  if (found.empty()) THROW_SETUP(rc::IDMAPPER_NOT_INSTALLED, "Our Samba IDMapper is not installed");
  return found;
}

void SambaSetup::getIDMapVerInfo() {
  const std::string modulePath = findIDMapper();
  progress("   IDMap Module = %s", modulePath.c_str());
  kivo::DynamicLibrary module;
  if (!module.load(modulePath))
    THROW_SETUP(rc::IDMAP_MODULE_LOAD_FAILED, "Failed to load qrx idmap module(%s)", module.error().c_str());
  const auto getVersionInfo = entryPoint<VersionInfoFunction>(module, "idmap_qrx_get_version_info");
  if (getVersionInfo == nullptr)
    THROW_SETUP(rc::IDMAP_VERSION_FAILED, "Failed to get idmap version (%s)", module.error().c_str());

  _IDMapQrxVersionInfo* info = nullptr;
  const int structureVersion = getVersionInfo(&info);
  if (params->force) {
    progress("Force option is set, ignoring idmap structure version.");
  } else if (structureVersion != EXPECTED_STRUCTURE_VERSION) {
    THROW_SETUP(rc::IDMAP_STRUCTURE_VERSION, "Expecting idmap structure version %d, but version %d is returned",
                EXPECTED_STRUCTURE_VERSION, structureVersion);
  }
  if (info == nullptr)
    THROW_SETUP(rc::IDMAP_VERSION_FAILED, "Failed to get idmap version (%s)", "the module gave no version structure");

  supportedSambaVersion = getSupportedSambaVer(info);
  velapiMajorVersion = info->api_major_version;
  progress("   Samba Version = %s", textOrNone(info->samba_version));
  progress("   IdMap Version = %s", textOrNone(info->idmap_version));
  progress("   IdMap Interface Version = %d", info->interface_version);
  progress("   Built with VELAPI Version = %d.%d", velapiMajorVersion, info->api_minor_version);
  progress("   Expected VELAPI Major Version : %d", velapiMajorVersion);
}
