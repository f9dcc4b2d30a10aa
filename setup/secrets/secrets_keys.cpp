// The SID and salting-principal records of Samba's secrets database.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "setup/samba_setup.h"
#include "setup/secrets/secrets_records.h"
#include "support/agent.h"
#include "support/file_system.h"
#include "support/kerberos.h"
#include "support/libtdb.h"
#include "support/text.h"

namespace {

// Lays down an empty database at path when there is none, made complete under a fixed
// temporary name and then linked into place: a run that dies meanwhile leaves no database or
// one that opens, never an empty or half-made one (at most the temporary, which the next run
// removes). Returns 0 or a result code as LibTdbSo::open does.
int createIfMissing(kivo::FileSystem& fs, const std::string& path) {
  const std::string temporary = path + ".new";
  try {
    if (fs.lookUp(temporary, false).kind != kivo::PathInfo::MISSING) fs.unlink(temporary);
    if (fs.lookUp(path, false).kind != kivo::PathInfo::MISSING) return 0;
  } catch (const kivo::KIVOException&) {
    return 0;  // the open reports the problem
  }
  int code = 0;
  {
    kivo::LibTdbSo db(kivo::EMPTY_STRING);
    code = db.open(temporary, O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (code == 0) code = db.close();
  }
  // A link, not a rename, so a database that appeared meanwhile is never replaced.
  bool linked = false;
  try {
    if (code == 0) {
      fs.syncFile(temporary);
      fs.link(temporary, path);
      linked = true;
    }
  } catch (const kivo::KIVOException& failure) {
    if (failure.rc() != EEXIST) code = failure.rc();
  }
  try {
    fs.unlink(temporary);
  } catch (const kivo::KIVOException&) {
    // The next run removes it.
  }
  if (linked) fs.syncDirectoryOf(path);
  return code;
}

}  // namespace

void SambaSetup::genSecretsKeys() {
  getSalt();
  const std::string& secretsPath = interop.sambaInfo.secretsPath;
  kivo::LibTdbSo db(kivo::EMPTY_STRING);  // closed on every way out
  const int created = createIfMissing(fs_, secretsPath);
  const int opened = created != 0 ? created : db.open(secretsPath, O_RDWR | O_CREAT, 0600);
  if (opened == kivo::LibTdbSo::LOCK_TIMEOUT_CODE)
    progress("%s is locked by another process; gave up waiting for it.", secretsPath.c_str());
  if (opened != 0)
    THROW_SETUP(rc::SECRETS_OPEN_FAILED, "Failed to open file %s to write sid (ltdbcode=%d)", secretsPath.c_str(),
                opened);
  std::vector<std::int32_t> encTypes;
  kivo::getKrb5EncList(encTypes, kivo::EMPTY_STRING);
  for (std::int32_t encType : encTypes)
    if (encType != secrets::UNSALTED_ENCTYPE) writeSaltForEncType(db, encType);
  writeSid(db, ntlmDomain, getDomainSid());
  writeSid(db, shortHostName, computerSid);
  db.close();
}

void SambaSetup::getSalt() {
  std::string salt;
  try {
    salt = kivo::loadSetting("des.salt");
  } catch (const kivo::KIVOException& e) {
    THROW_SETUP(rc::DES_SALT_UNREADABLE, "Cannot read DES Salt setting (reason: %s).", e.what());
  }
  saltPrincipal = secrets::saltingPrincipal(salt, realm.size());
}

void SambaSetup::writeSaltForEncType(kivo::LibTdbSo& db, int encType) {
  for (const std::string& key : secrets::saltingPrincipalKeys(encType, shortHostName, hostName, realm))
    writeSalt(db, key);
}

void SambaSetup::writeSalt(kivo::LibTdbSo& db, const std::string& key) {
  const int result = db.write(key, saltPrincipal.c_str(), saltPrincipal.size() + 1);
  logger_->log(kivo::Logger::PROGRESS, "writeSalt: key=%s data=%s", key.c_str(), saltPrincipal.c_str());
  if (result != 0)
    progress("Write principal salt failed (ltdbcode=%d): key=%s data=%s", result, key.c_str(), saltPrincipal.c_str());
}

void SambaSetup::writeSid(kivo::LibTdbSo& db, const std::string& name, const kivo::SID& sid) {
  if (sid.isNull()) return;
  const auto record = secrets::sidRecord(sid);
  const std::string key = secrets::sidKey(name);
  const std::string text = sid.toMSString();
  logger_->log(kivo::Logger::PROGRESS, "writeSID: key=%s data=%s", key.c_str(), text.c_str());
  const int result = db.write(key, record.data(), record.size());
  if (result != 0)
    THROW_SETUP(rc::WRITE_SID_FAILED, "Write sid failed (ltdbcode=%d): key=%s data=%s", result, key.c_str(),
                text.c_str());
}
