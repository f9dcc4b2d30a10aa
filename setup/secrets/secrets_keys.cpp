// The SID and salting-principal records of Samba's secrets database. Every value of a run is
// learnt before the database is touched, and the records are written in one libtdb
// transaction: after a failure or a kill the database holds all of them, or what it held
// before. A missing database is made complete under a temporary name before it appears.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "setup/samba_setup.h"
#include "setup/secrets/secrets_records.h"
#include "support/agent.h"
#include "support/file_system.h"
#include "support/kerberos.h"
#include "support/libtdb.h"
#include "support/outside_values.h"
#include "support/text.h"

namespace {

void addSid(std::vector<secrets::Record>& records, const std::string& name, const kivo::SID& sid) {
  if (sid.isNull()) return;
  const auto record = secrets::sidRecord(sid);
  records.push_back({secrets::sidKey(name), std::string(record.begin(), record.end()), sid.toMSString(), true});
}

// Whether the database already holds every record with the value a run would write.
bool holdsAll(kivo::LibTdbSo& db, const std::vector<secrets::Record>& records) {
  std::string value;
  for (const secrets::Record& record : records)
    if (db.read(record.key, value) != 0 || value != record.value) return false;
  return true;
}

// Removes a temporary file on every way out of a scope, unless it is gone already.
class TemporaryFile {
 public:
  TemporaryFile(kivo::FileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
  ~TemporaryFile() { remove(); }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  void remove() noexcept {
    if (path_.empty()) return;
    try {
      fs_.unlink(path_);
    } catch (const kivo::KIVOException&) {
      // The next run removes it.
    }
    path_.clear();
  }

 private:
  kivo::FileSystem& fs_;
  std::string path_;
};

}  // namespace

void SambaSetup::genSecretsKeys() {
  // Everything asked first: a run that cannot learn a value (no salt setting, the agent
  // lost) has not touched the database.
  getSalt();
  std::vector<std::int32_t> encTypes;
  kivo::getKrb5EncList(encTypes, kivo::EMPTY_STRING);
  const kivo::SID domainSid = getDomainSid();

  std::vector<secrets::Record> records;
  // The principal is stored with its terminating zero byte, as Samba stores it.
  const std::string principal(saltPrincipal.c_str(), saltPrincipal.size() + 1);
  for (std::int32_t encType : encTypes) {
    if (encType == secrets::UNSALTED_ENCTYPE) continue;
    for (const std::string& key : secrets::saltingPrincipalKeys(encType, shortHostName, hostName, realm))
      records.push_back({key, principal, saltPrincipal, false});
  }
  addSid(records, ntlmDomain, domainSid);
  addSid(records, shortHostName, computerSid);
  for (const secrets::Record& record : records)
    logger_->log(kivo::Logger::DETAIL, record.sid ? "writeSID: key=%s data=%s" : "writeSalt: key=%s data=%s",
                 record.key.c_str(), record.shown.c_str());
  storeSecretsRecords(records);
}

void SambaSetup::getSalt() {
  std::string salt;
  try {
    salt = kivo::loadSetting("des.salt");
  } catch (const kivo::KIVOException& e) {
    THROW_SETUP(rc::DES_SALT_UNREADABLE, "Cannot read DES Salt setting (reason: %s).", e.what());
  }
  checkSalt(salt);
  saltPrincipal = secrets::saltingPrincipal(salt, realm.size());
}

void SambaSetup::checkSalt(const std::string& salt) {
  // The realm, a service name of four letters or digits and the host name, run together; the
  // host part may be empty. Each part goes into the salting principal stored in secrets.tdb.
  checkOutsideValue("The agent's setting des.salt", salt, kivo::ValueUse::Message, rc::DES_SALT_UNREADABLE);
  if (salt.size() < realm.size() + 4) return;  // saltingPrincipal says why it is too short
  const std::string service = salt.substr(realm.size(), 4);
  const std::string host = salt.substr(realm.size() + 4);
  std::string why = kivo::valueRefusal(kivo::ValueUse::DnsName, salt.substr(0, realm.size()));
  for (const char c : service)
    if (why.empty() && !std::isalnum(static_cast<unsigned char>(c)))
      why = "its service part \"" + service + "\" is not a name";
  if (why.empty() && !host.empty()) why = kivo::valueRefusal(kivo::ValueUse::DnsName, host);
  if (!why.empty())
    THROW_SETUP(rc::DES_SALT_UNREADABLE, "The agent's setting des.salt \"%s\" cannot be used: %s",
                kivo::printable(salt).c_str(), why.c_str());
}

void SambaSetup::storeSecretsRecords(const std::vector<secrets::Record>& records) {
  const std::string& path = interop.sambaInfo.secretsPath;
  if (checking()) {
    checkSecretsRecords(records);
    return;
  }
  if (createSecretsDatabase(records)) return;
  {
    kivo::LibTdbSo db(kivo::EMPTY_STRING);
    openSecretsDatabase(db, path);
    if (holdsAll(db, records)) {
      progress("The secrets records in %s are up to date.", path.c_str());
      return;
    }
  }
  // Made with the database closed: POSIX record locks belong to the process, so the copy
  // closing its own descriptor of the file would silently drop the locks of an open handle.
  makeBackup(path, true, false);
  kivo::LibTdbSo db(kivo::EMPTY_STRING);
  openSecretsDatabase(db, path);
  writeSecretsTransaction(db, records, true);
  if (db.close() != 0)
    THROW_SETUP(rc::WRITE_SID_FAILED, "Closing %s after writing the secrets records failed", path.c_str());
  runReport.changedElsewhere.push_back(path);
}

void SambaSetup::checkSecretsRecords(const std::vector<secrets::Record>& records) {
  // Read only: the records a configure run would add or change.
  const std::string& path = interop.sambaInfo.secretsPath;
  std::size_t differing = records.size();
  if (fs_.lookUp(path, false).kind != kivo::PathInfo::MISSING) {
    kivo::LibTdbSo db(kivo::EMPTY_STRING);
    const int opened = db.open(path, O_RDONLY, 0600);
    if (opened != 0) secretsOpenFailed(path, opened, db.openFailure(), true);
    differing = 0;
    std::string value;
    for (const secrets::Record& record : records)
      if (db.read(record.key, value) != 0 || value != record.value) {
        ++differing;
        progress("The secrets record %s would be written.", record.key.c_str());
      }
  }
  if (differing > 0)
    pending_.push_back("write " + std::to_string(differing) + " of the " + std::to_string(records.size()) +
                       " secrets records in " + path);
}

bool SambaSetup::createSecretsDatabase(const std::vector<secrets::Record>& records) {
  const std::string& path = interop.sambaInfo.secretsPath;
  // A fixed name: what a killed run left there is removed first.
  const std::string temporary = path + ".new";
  try {
    if (fs_.lookUp(temporary, false).kind != kivo::PathInfo::MISSING) fs_.unlink(temporary);
    if (fs_.lookUp(path, false).kind != kivo::PathInfo::MISSING) return false;
  } catch (const kivo::KIVOException&) {
    return false;  // opening the database reports the problem
  }
  TemporaryFile made(fs_, temporary);
  try {
    // Made here, empty, so that the file system knows it for the run's own file.
    std::string name = temporary;
    fs_.close(fs_.createFile(name, 0600), name);
  } catch (const kivo::KIVOException& failure) {
    secretsOpenFailed(path, failure.rc(), std::strerror(failure.rc()), false);
  }
  {
    kivo::LibTdbSo db(kivo::EMPTY_STRING);
    const int opened = db.open(temporary, O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (opened != 0) secretsOpenFailed(path, opened, db.openFailure(), false);
    writeSecretsTransaction(db, records, false);
    if (db.close() != 0)
      THROW_SETUP(rc::WRITE_SID_FAILED, "Closing the new %s after writing the secrets records failed", path.c_str());
  }
  try {
    fs_.syncFile(temporary);
    // A link, not a rename, so a database that appeared meanwhile is never replaced.
    fs_.link(temporary, path);
  } catch (const kivo::KIVOException& failure) {
    if (failure.rc() == EEXIST) return false;  // written like any existing database
    secretsOpenFailed(path, failure.rc(), std::strerror(failure.rc()), false);
  }
  made.remove();
  fs_.syncDirectoryOf(path);
  progress("Created %s with the secrets records.", path.c_str());
  return true;
}

void SambaSetup::openSecretsDatabase(kivo::LibTdbSo& db, const std::string& path) {
  // Without O_CREAT: libtdb would make a new, empty database of a file whose header it cannot
  // read, and the records of others in it (the machine password, other SIDs) would be lost.
  const int opened = db.open(path, O_RDWR, 0600);
  if (opened != 0) secretsOpenFailed(path, opened, db.openFailure(), true);
}

void SambaSetup::secretsOpenFailed(const std::string& path, int code, const std::string& reason, bool existing) {
  if (code == kivo::LibTdbSo::LOCK_TIMEOUT_CODE)
    progress("%s is locked by another process; gave up waiting for it.", path.c_str());
  THROW_SETUP(rc::SECRETS_OPEN_FAILED, "Failed to open file %s to write sid (ltdbcode=%d): %s%s", path.c_str(), code,
              reason.c_str(), existing ? "; the file is left as it is" : "");
}

void SambaSetup::writeSecretsTransaction(kivo::LibTdbSo& db, const std::vector<secrets::Record>& records,
                                         bool inPlace) {
  const std::string& path = interop.sambaInfo.secretsPath;
  const int began = db.begin();
  if (began == kivo::LibTdbSo::LOCK_TIMEOUT_CODE) secretsOpenFailed(path, began, "locked by another process", inPlace);
  if (began != 0) secretsOpenFailed(path, began, "libtdb cannot start a transaction in it", inPlace);
  for (const secrets::Record& record : records) {
    const int result = db.write(record.key, record.value.data(), record.value.size());
    if (result == 0) continue;
    db.cancel();
    THROW_SETUP(rc::WRITE_SID_FAILED, "%s failed (ltdbcode=%d): key=%s data=%s. Nothing was written to %s.",
                record.sid ? "Write sid" : "Write principal salt", result, record.key.c_str(), record.shown.c_str(),
                path.c_str());
  }
  const int committed = db.commit();
  if (committed == kivo::LibTdbSo::LOCK_TIMEOUT_CODE)
    secretsOpenFailed(path, committed, "locked by another process", inPlace);
  if (committed == kivo::LibTdbSo::FLUSH_FAILED_CODE && inPlace)
    THROW_SETUP(rc::WRITE_SID_FAILED, "The secrets records are in %s, but flushing it to the disk failed",
                path.c_str());
  if (committed != 0)
    THROW_SETUP(rc::WRITE_SID_FAILED, "Writing the secrets records failed (ltdbcode=%d). Nothing was written to %s.",
                committed, path.c_str());
}
