// The agent's client API library and the Samba ID-mapper module: found, loaded once to read
// their versions, and unloaded again.
#include "setup/discovery/discovery_steps.h"
#include "setup/discovery/idmap_version_info.h"
#include "setup/files/file_steps.h"
#include "setup/run.h"
#include "setup/setup_exceptions.h"
#include "setup/system_paths.h"
#include "support/dynamic_library.h"
#include "support/file_system.h"

namespace {

const char* const VELAPI_NAME = "libvelapi";
const char* const IDMAP_NAME = "qrx";
constexpr int EXPECTED_STRUCTURE_VERSION = 2;

using VersionFunction = int (*)();
using VersionInfoFunction = int (*)(_IDMapQrxVersionInfo**);

bool exists(kivo::FileSystem& fs, const std::string& path) {
  try {
    return fs.lookUp(path, true).kind != kivo::PathInfo::MISSING;
  } catch (const kivo::KIVOException&) {
    return false;
  }
}

template <typename Function>
Function entryPoint(kivo::DynamicLibrary& library, const char* name) {
  return reinterpret_cast<Function>(library.symbol(name));
}

const char* textOrNone(const char* text) { return text != nullptr ? text : "(none)"; }

}  // namespace

void discovery::findLibVELAPI(Run& run) {
  const std::string firstChoice = std::string(syspath::VELAPI_DIRECTORY) + "/" + VELAPI_NAME + ".so";
  run.progress("Looking for QRX VELAPI library - %s .....", firstChoice.c_str());
  run.host.velapiLibraryPath =
      exists(run.fs, firstChoice) ? firstChoice : kivo::SambaInfo::findLib(syspath::VELAPI_DIRECTORY, VELAPI_NAME);
  if (run.host.velapiLibraryPath.empty()) THROW_SETUP(rc::VELAPI_NOT_FOUND, "Our libVELAPI can't be found!");
  discovery::checkVELAPILibrary(run);
}

void discovery::checkVELAPILibrary(Run& run) {
  if (run.params.force) {
    run.progress("Force option is set, skip checking for VELAPI library. ");
    return;
  }
  run.progress("   VELAPI library = %s", run.host.velapiLibraryPath.c_str());
  kivo::DynamicLibrary library;
  if (!library.load(run.host.velapiLibraryPath))
    THROW_SETUP(rc::VELAPI_LOAD_FAILED, "Failed to load VELAPI library(%s)", library.error().c_str());
  const auto major = entryPoint<VersionFunction>(library, "qrxGetMajorVersion");
  if (major == nullptr)
    THROW_SETUP(rc::VELAPI_VERSION_FAILED, "Failed to get VELAPI version (%s)", library.error().c_str());
  // The library's minor version comes from its optional companion entry point.
  const auto minor = entryPoint<VersionFunction>(library, "qrxGetMinorVersion");
  run.progress("   Current VELAPI Library Version = %d.%d", major(), minor != nullptr ? minor() : 0);
}

std::string discovery::findIDMapper(Run& run) {
  // The module directory is the build's LIBDIR: a build that could not be asked, or whose
  // answer was not taken, names no place to look. Every run that gets past initialisation has
  // come through here, so none goes on with such a build's paths.
  const std::string& refusal = run.host.interop.sambaInfo.refusal;
  if (!refusal.empty())
    THROW_SETUP(rc::SAMBA_WRONG_VERSION, "The Samba under %s cannot be used: %s",
                run.host.interop.sambaInfo.basePath.c_str(), refusal.c_str());
  // Nor with a configuration that Samba would not load: its paths are not Samba's.
  const std::string& unloadable = run.host.interop.sambaInfo.configProblem;
  if (!unloadable.empty()) THROW_SETUP(rc::SMB_CONF_MERGE_FAILED, "%s", unloadable.c_str());
  const std::string moduleDirectory = run.host.interop.sambaInfo.libDir + "/idmap";
  const std::string firstChoice = moduleDirectory + "/" + IDMAP_NAME + ".so";
  run.progress("Looking for QRX IDmapper - %s .....", moduleDirectory.c_str());
  const std::string found =
      exists(run.fs, firstChoice) ? firstChoice : kivo::SambaInfo::findLib(moduleDirectory, IDMAP_NAME);
  if (found.empty()) THROW_SETUP(rc::IDMAPPER_NOT_INSTALLED, "Our Samba IDMapper is not installed");
  return found;
}

void discovery::getIDMapVerInfo(Run& run) {
  const std::string modulePath = discovery::findIDMapper(run);
  run.progress("   IDMap Module = %s", modulePath.c_str());
  kivo::DynamicLibrary module;
  if (!module.load(modulePath))
    THROW_SETUP(rc::IDMAP_MODULE_LOAD_FAILED, "Failed to load qrx idmap module(%s)", module.error().c_str());
  const auto getVersionInfo = entryPoint<VersionInfoFunction>(module, "idmap_qrx_get_version_info");
  if (getVersionInfo == nullptr)
    THROW_SETUP(rc::IDMAP_VERSION_FAILED, "Failed to get idmap version (%s)", module.error().c_str());

  _IDMapQrxVersionInfo* info = nullptr;
  const int structureVersion = getVersionInfo(&info);
  if (run.params.force) {
    run.progress("Force option is set, ignoring idmap structure version.");
  } else if (structureVersion != EXPECTED_STRUCTURE_VERSION) {
    THROW_SETUP(rc::IDMAP_STRUCTURE_VERSION, "Expecting idmap structure version %d, but version %d is returned",
                EXPECTED_STRUCTURE_VERSION, structureVersion);
  }
  if (info == nullptr)
    THROW_SETUP(rc::IDMAP_VERSION_FAILED, "Failed to get idmap version (%s)", "the module gave no version structure");

  run.host.supportedSambaVersion = discovery::getSupportedSambaVer(info);
  run.host.velapiMajorVersion = info->api_major_version;
  run.progress("   Samba Version = %s", textOrNone(info->samba_version));
  run.progress("   IdMap Version = %s", textOrNone(info->idmap_version));
  run.progress("   IdMap Interface Version = %d", info->interface_version);
  run.progress("   Built with VELAPI Version = %d.%d", run.host.velapiMajorVersion, info->api_minor_version);
  run.progress("   Expected VELAPI Major Version : %d", run.host.velapiMajorVersion);
}
