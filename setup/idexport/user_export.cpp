// The user export file: one password-file line for every UID that winbind had assigned.
#include <boost/make_shared.hpp>
#include <memory>
#include <optional>

#include "setup/files/file_steps.h"
#include "setup/idexport/export_file.h"
#include "setup/idexport/export_lines.h"
#include "setup/idexport/export_run.h"
#include "setup/idexport/home_dirs.h"
#include "setup/idexport/object_lookups.h"
#include "setup/run.h"
#include "setup/setup_exceptions.h"
#include "support/agent.h"
#include "support/file_system.h"
#include "support/outside_values.h"
#include "support/path.h"
#include "support/props.h"
#include "support/text.h"

namespace {

// The SID an entry of an export is looked up by: none for an entry whose ID or SID text the
// export refuses before it asks the agent.
std::optional<kivo::SID> lookupSid(const idexport::IdmapTable& entries, std::size_t i) {
  const std::string sid = entries.value(i);
  if (!idexport::validIdText(entries.key(i)) || !idexport::isSidText(sid)) return std::nullopt;
  return kivo::SID(sid);
}

}  // namespace

idexport::ObjectLookups idexport::ExportRun::lookupsOf(const idexport::IdmapTable& entries) {
  return idexport::ObjectLookups(exportSession(), entries.size(),
                                 [&entries](std::size_t i) { return lookupSid(entries, i); });
}

void idexport::ExportRun::genUIDExportFile() {
  idexport::ExportFile& file = stageExportFile(run.params.uidFile);
  kivo::LocalRpcSession& session = exportSession();
  idexport::ObjectLookups objects = lookupsOf(uidToSid);
  // Listings are taken afresh for every export, so they show the directories as they are now.
  homeDirListings_ = std::make_unique<idexport::HomeDirListings>(run.fs);
  homeTemplate_.reset();
  nobodyGid_.reset();
  std::string content;
  idexport::ExportProgress lookups = exportProgress("users", uidToSid.size());
  for (std::size_t i = 0; i < uidToSid.size(); ++i) {
    const std::string idText = uidToSid.key(i);
    lookups.step();
    // A SID text that cannot be read ends the export, as it is outside the per-user handling.
    // The text of an account SID is its text form already.
    std::string sidString = uidToSid.value(i);
    if (!idexport::isAccountSidText(sidString)) sidString = kivo::SID(sidString).toMSString();
    try {
      idexport::checkIdText(idText);
      run.exportDetail("Looking up User by SID: %s", sidString.c_str());
      const boost::shared_ptr<kivo::KivoObj> object = objects.take(i);
      const boost::shared_ptr<kivo::User> user = boost::dynamic_pointer_cast<kivo::User>(object);
      // An object that reports the user kind but is not a User cannot give a line either.
      if (object->kind() != kivo::KivoObj::USER || !user) {
        run.progress("Not a user object: %s", sidString.c_str());
        continue;
      }
      const std::string& name = user->name();
      // Checked before the name becomes part of a home directory path.
      idexport::checkName(name);
      const unsigned uid = kivo::atoui(idText);
      const unsigned gid = findPrimaryGroup(user);
      const std::string home = findHomeDir(name, uid);
      const std::string line = idexport::userLine(name, uid, gid, home, run.host.interop.sambaInfo.templateShell);
      run.exportDetail("Exporting user=%s uid=%ld gid=%ld", name.c_str(), static_cast<long>(uid),
                       static_cast<long>(gid));
      content += line;
      ++run.report.usersExported;
    } catch (const kivo::KIVOException& failure) {
      stopExportIfAgentLost(session, failure);
      run.progress("Unable to find user: %s (reason: %s)", sidString.c_str(), kivo::printable(failure.what()).c_str());
    } catch (const idexport::UnexportableEntry& refusal) {
      run.progress("Unable to find user: %s (reason: %s)", sidString.c_str(), refusal.what());
    }
  }
  homeDirListings_.reset();
  homeTemplate_.reset();
  nobodyGid_.reset();
  file.write(content);
}

unsigned idexport::ExportRun::findPrimaryGroup(boost::shared_ptr<kivo::User> user) {
  // The setting is read once an export: reading the configuration file costs more than a lookup.
  if (!nobodyGid_) nobodyGid_ = idexport::nobodyGid(kivo::readSetting(kivo::PN::NSS_NOBODY_GID));
  return idexport::primaryGroup(user->gid(), *nobodyGid_, user->sid(), sidToId);
}

std::string idexport::ExportRun::expandSegment(std::string segment, const std::string& name) {
  return idexport::expandSegment(segment, name, run.host.interop.sambaInfo.workgroup);
}

std::string idexport::ExportRun::findHomeDir(const std::string& name, unsigned uid) {
  if (!homeTemplate_) homeTemplate_ = std::make_unique<kivo::Path>(run.host.interop.sambaInfo.templateHomedir);
  std::string candidate;
  for (const std::string& component : homeTemplate_->components()) candidate += expandSegment(component, name);
  // A template that ends in "/" has no final name, and nothing is appended for it.
  candidate += expandSegment(homeTemplate_->name(), name);
  // A candidate that climbs out of its directory (a name or workgroup such as "..") is refused
  // before anything is looked up: neither it nor the directory above it is the user's.
  idexport::checkHomeDir(candidate);

  if (!homeDirListings_) homeDirListings_ = std::make_unique<idexport::HomeDirListings>(run.fs);
  return homeDirListings_->homeOf(candidate, uid);
}
