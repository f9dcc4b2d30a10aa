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

#include "setup/discovery/discovery_steps.h"
#include "setup/files/file_steps.h"
#include "setup/run.h"
#include "setup/secrets/secrets_records.h"
#include "setup/secrets/secrets_steps.h"
#include "setup/setup_exceptions.h"
#include "support/agent.h"
#include "support/file_system.h"
#include "support/kerberos.h"
#include "support/libtdb.h"
#include "support/outside_values.h"
#include "support/run_journal.h"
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

// Writes the records into the secrets database, backing up an existing one first.
void storeSecretsRecords(Run& run, const std::vector<secrets::Record>& records);
// Read only: names the records a configure run would add or change.
void checkSecretsRecords(Run& run, const std::vector<secrets::Record>& records);
// With no secrets database, makes a complete one and links it into place; false when one exists.
bool createSecretsDatabase(Run& run, const std::vector<secrets::Record>& records);
// Opens an existing secrets database; throws (code 40) when it cannot be, the file unchanged.
void openSecretsDatabase(Run& run, kivo::LibTdbSo& db, const std::string& path);
// Before the run's first change: throws (code 40) when an existing database cannot be opened.
void checkSecretsDatabaseOpens(Run& run);
[[noreturn]] void secretsOpenFailed(Run& run, const std::string& path, int code, const std::string& reason,
                                    bool existing);
// All records in one transaction of db; inPlace: db is the database itself, not a new copy.
void writeSecretsTransaction(Run& run, kivo::LibTdbSo& db, const std::vector<secrets::Record>& records, bool inPlace);

}  // namespace

void secrets::genSecretsKeys(Run& run) { writeSecretsRecords(run, prepareSecretsRecords(run)); }

std::vector<secrets::Record> secrets::prepareSecretsRecords(Run& run) {
  // Everything asked first: a run that cannot learn a value (no salt setting, the agent
  // lost) has not touched the database.
  secrets::getSalt(run);
  std::vector<std::int32_t> encTypes;
  kivo::getKrb5EncList(encTypes, kivo::EMPTY_STRING);
  const kivo::SID domainSid = secrets::getDomainSid(run);

  std::vector<secrets::Record> records;
  // The principal is stored with its terminating zero byte, as Samba stores it.
  const std::string principal(run.host.saltPrincipal.c_str(), run.host.saltPrincipal.size() + 1);
  for (std::int32_t encType : encTypes) {
    if (encType == secrets::UNSALTED_ENCTYPE) continue;
    for (const std::string& key :
         secrets::saltingPrincipalKeys(encType, run.host.shortHostName, run.host.hostName, run.host.realm))
      records.push_back({key, principal, run.host.saltPrincipal, false});
  }
  addSid(records, run.host.ntlmDomain, domainSid);
  addSid(records, run.host.shortHostName, run.host.computerSid);
  for (const secrets::Record& record : records)
    run.logger()->log(kivo::Logger::DETAIL, record.sid ? "writeSID: key=%s data=%s" : "writeSalt: key=%s data=%s",
                      record.key.c_str(), record.shown.c_str());
  checkSecretsDatabaseOpens(run);
  return records;
}

void secrets::writeSecretsRecords(Run& run, const std::vector<Record>& records) { storeSecretsRecords(run, records); }

void secrets::getSalt(Run& run) {
  std::string salt;
  try {
    salt = kivo::loadSetting("des.salt");
  } catch (const kivo::KIVOException& e) {
    THROW_SETUP(rc::DES_SALT_UNREADABLE, "Cannot read DES Salt setting (reason: %s).", e.what());
  }
  secrets::checkSalt(run, salt);
  run.host.saltPrincipal = secrets::saltingPrincipal(salt, run.host.realm.size());
}

void secrets::checkSalt(Run& run, const std::string& salt) {
  // The realm, a service name of four letters or digits and the host name, run together; the
  // host part may be empty. Each part goes into the salting principal stored in secrets.tdb.
  discovery::checkOutsideValue("The agent's setting des.salt", salt, kivo::ValueUse::Message, rc::DES_SALT_UNREADABLE);
  if (salt.size() < run.host.realm.size() + 4) return;  // saltingPrincipal says why it is too short
  const std::string service = salt.substr(run.host.realm.size(), 4);
  const std::string host = salt.substr(run.host.realm.size() + 4);
  std::string why = kivo::valueRefusal(kivo::ValueUse::DnsName, salt.substr(0, run.host.realm.size()));
  for (const char c : service)
    if (why.empty() && !std::isalnum(static_cast<unsigned char>(c)))
      why = "its service part \"" + service + "\" is not a name";
  if (why.empty() && !host.empty()) why = kivo::valueRefusal(kivo::ValueUse::DnsName, host);
  if (!why.empty())
    THROW_SETUP(rc::DES_SALT_UNREADABLE, "The agent's setting des.salt \"%s\" cannot be used: %s",
                kivo::printable(salt).c_str(), why.c_str());
}

namespace {

void storeSecretsRecords(Run& run, const std::vector<secrets::Record>& records) {
  const std::string& path = run.host.interop.sambaInfo.secretsPath;
  if (run.checking()) {
    checkSecretsRecords(run, records);
    return;
  }
  run.watch(path);
  if (createSecretsDatabase(run, records)) return;
  {
    kivo::LibTdbSo db(kivo::EMPTY_STRING);
    openSecretsDatabase(run, db, path);
    if (holdsAll(db, records)) {
      run.progress("The secrets records in %s are up to date.", path.c_str());
      return;
    }
  }
  // Made with the database closed: POSIX record locks belong to the process, so the copy
  // closing its own descriptor of the file would silently drop the locks of an open handle.
  files::makeBackup(run, path, true, false);
  // libtdb writes the file in place: the run's journal keeps a copy of it as it is now.
  if (run.journal != nullptr) run.journal->keep(path, true);
  kivo::LibTdbSo db(kivo::EMPTY_STRING);
  openSecretsDatabase(run, db, path);
  writeSecretsTransaction(run, db, records, true);
  if (db.close() != 0)
    THROW_SETUP(rc::WRITE_SID_FAILED, "Closing %s after writing the secrets records failed", path.c_str());
  if (run.journal != nullptr) run.journal->noteWritten(path);
}

void checkSecretsRecords(Run& run, const std::vector<secrets::Record>& records) {
  // Read only: the records a configure run would add or change.
  const std::string& path = run.host.interop.sambaInfo.secretsPath;
  std::size_t differing = records.size();
  if (run.fs.lookUp(path, false).kind != kivo::PathInfo::MISSING) {
    kivo::LibTdbSo db(kivo::EMPTY_STRING);
    const int opened = db.open(path, O_RDONLY, 0600);
    if (opened != 0) secretsOpenFailed(run, path, opened, db.openFailure(), true);
    differing = 0;
    std::string value;
    for (const secrets::Record& record : records)
      if (db.read(record.key, value) != 0 || value != record.value) {
        ++differing;
        run.progress("The secrets record %s would be written.", record.key.c_str());
      }
  }
  if (differing > 0)
    run.pending.push_back("write " + std::to_string(differing) + " of the " + std::to_string(records.size()) +
                          " secrets records in " + path);
}

bool createSecretsDatabase(Run& run, const std::vector<secrets::Record>& records) {
  const std::string& path = run.host.interop.sambaInfo.secretsPath;
  // A fixed name: what a killed run left there is removed first.
  const std::string temporary = path + ".new";
  try {
    if (run.fs.lookUp(temporary, false).kind != kivo::PathInfo::MISSING) run.fs.unlink(temporary);
    if (run.fs.lookUp(path, false).kind != kivo::PathInfo::MISSING) return false;
  } catch (const kivo::KIVOException&) {
    return false;  // opening the database reports the problem
  }
  TemporaryFile made(run.fs, temporary);
  try {
    // Made here, empty, so that the file system knows it for the run's own file.
    std::string name = temporary;
    run.fs.close(run.fs.createFile(name, 0600), name);
  } catch (const kivo::KIVOException& failure) {
    secretsOpenFailed(run, path, failure.rc(), kivo::reasonOf(failure), false);
  }
  {
    kivo::LibTdbSo db(kivo::EMPTY_STRING);
    const int opened = db.open(temporary, O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (opened != 0) secretsOpenFailed(run, path, opened, db.openFailure(), false);
    writeSecretsTransaction(run, db, records, false);
    if (db.close() != 0)
      THROW_SETUP(rc::WRITE_SID_FAILED, "Closing the new %s after writing the secrets records failed", path.c_str());
  }
  try {
    run.fs.syncFile(temporary);
    // A link, not a rename, so a database that appeared meanwhile is never replaced.
    run.fs.link(temporary, path);
  } catch (const kivo::KIVOException& failure) {
    if (failure.rc() == EEXIST) return false;  // written like any existing database
    secretsOpenFailed(run, path, failure.rc(), kivo::reasonOf(failure), false);
  }
  made.remove();
  run.fs.syncDirectoryOf(path);
  run.progress("Created %s with the secrets records.", path.c_str());
  return true;
}

void openSecretsDatabase(Run& run, kivo::LibTdbSo& db, const std::string& path) {
  // Without O_CREAT: libtdb would make a new, empty database of a file whose header it cannot
  // read, and the records of others in it (the machine password, other SIDs) would be lost.
  const int opened = db.open(path, O_RDWR, 0600);
  if (opened != 0) secretsOpenFailed(run, path, opened, db.openFailure(), true);
}

void checkSecretsDatabaseOpens(Run& run) {
  // The records are the run's last change, after the machine password's: a database found
  // unusable only then would stop a run that has changed everything else, and the agent's
  // password store is the first to open it. A missing database is made by the step.
  const std::string& path = run.host.interop.sambaInfo.secretsPath;
  try {
    if (run.fs.lookUp(path, false).kind == kivo::PathInfo::MISSING) return;
  } catch (const kivo::KIVOException&) {
    // Opening it says why it cannot be reached.
  }
  kivo::LibTdbSo db(kivo::EMPTY_STRING);
  int opened = db.open(path, O_RDONLY, 0600);
  // libtdb opens a database with a commit that a killed writer left unfinished for writing
  // only, rolling the commit back first, as the step's own open would. Without O_CREAT, so a
  // file whose header it cannot read is refused again and left as it is. A preview only reads.
  if (opened != 0 && !run.checking()) opened = db.open(path, O_RDWR, 0600);
  if (opened != 0) secretsOpenFailed(run, path, opened, db.openFailure(), true);
}

void secretsOpenFailed(Run& run, const std::string& path, int code, const std::string& reason, bool existing) {
  if (code == kivo::LibTdbSo::LOCK_TIMEOUT_CODE)
    run.progress("%s is locked by another process; gave up waiting for it.", path.c_str());
  THROW_SETUP(rc::SECRETS_OPEN_FAILED, "Failed to open file %s to write sid (ltdbcode=%d): %s%s", path.c_str(), code,
              reason.c_str(), existing ? "; the file is left as it is" : "");
}

void writeSecretsTransaction(Run& run, kivo::LibTdbSo& db, const std::vector<secrets::Record>& records, bool inPlace) {
  const std::string& path = run.host.interop.sambaInfo.secretsPath;
  const int began = db.begin();
  if (began == kivo::LibTdbSo::LOCK_TIMEOUT_CODE)
    secretsOpenFailed(run, path, began, "locked by another process", inPlace);
  if (began != 0) secretsOpenFailed(run, path, began, "libtdb cannot start a transaction in it", inPlace);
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
    secretsOpenFailed(run, path, committed, "locked by another process", inPlace);
  if (committed == kivo::LibTdbSo::FLUSH_FAILED_CODE && inPlace)
    THROW_SETUP(rc::WRITE_SID_FAILED, "The secrets records are in %s, but flushing it to the disk failed",
                path.c_str());
  if (committed != 0)
    THROW_SETUP(rc::WRITE_SID_FAILED, "Writing the secrets records failed (ltdbcode=%d). Nothing was written to %s.",
                committed, path.c_str());
}

}  // namespace
