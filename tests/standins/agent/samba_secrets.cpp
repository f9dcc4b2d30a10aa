#include "samba_secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tdb.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "support/samba_info.h"

namespace quorix_standin {
namespace {

constexpr const char* kDefaultBasePath = "/opt/zenthra/samba";

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TDB_DATA bytes(const std::string& text) {
  return TDB_DATA{reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())), text.size()};
}

std::string littleEndian(std::uint32_t value) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}

}  // namespace

std::string sambaBasePath(const std::string& agentConfig) {
  std::ifstream in(agentConfig);
  std::string basePath;
  for (std::string line; std::getline(in, line);) {
    const std::string trimmed = trim(line);
    const auto colon = trimmed.find(':');
    if (trimmed.empty() || trimmed[0] == '#' || colon == std::string::npos) continue;
    if (lower(trim(trimmed.substr(0, colon))) == "samba.base.path") basePath = trim(trimmed.substr(colon + 1));
  }
  return basePath.empty() ? kDefaultBasePath : basePath;
}

std::string secretsPathOf(const std::string& basePath) {
  // Found as tessary finds it: the build's paths, then smb.conf read with Samba's rules (quotes,
  // variables, includes, config file). Where tessary would not trust what it read, the database
  // is not looked for anywhere else.
  kivo::SambaInfo samba(basePath);
  samba.learnBuild();
  // A tree without an smbd is taken as laid out under its base path: nothing was run, and the
  // directories on the way to a program that is not there have nothing to be trusted with.
  if (kivo::SambaInterop::smbdKind(basePath) == 0) samba.refusal.clear();
  samba.readConfiguration("");
  const std::string& why = samba.refusal.empty() ? samba.configProblem : samba.refusal;
  if (!why.empty())
    throw std::runtime_error("cannot tell where the Samba under " + basePath + " reads its secrets: " + why);
  return samba.secretsPath;
}

void storeMachinePassword(const std::string& secretsPath, const std::string& domain, const std::string& password,
                          std::uint32_t changeTime) {
  const std::string dir = secretsPath.substr(0, secretsPath.rfind('/'));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw std::runtime_error("Samba's private directory " + dir + " is missing");
  const std::string name = upper(domain);
  std::pair<std::string, std::string> records[] = {
      {"SECRETS/MACHINE_PASSWORD/" + name, password + '\0'},
      {"SECRETS/MACHINE_LAST_CHANGE_TIME/" + name, littleEndian(changeTime)},
      {"SECRETS/MACHINE_SEC_CHANNEL_TYPE/" + name, littleEndian(2)},
  };
  // No copy of the password outlives the call.
  struct Wipe {
    std::string& text;
    ~Wipe() { ::explicit_bzero(text.data(), text.size()); }
  } wipe{records[0].second};

  // An existing database is opened as it is, never with O_CREAT: libtdb makes a new, empty
  // database of any file whose header it cannot read, and every record of others in it would be
  // lost. Only a missing one is made, by this call alone (O_EXCL); one that it makes and cannot
  // complete (a full disk) is not left behind half made.
  bool made = false;
  const auto discard = [&] {
    if (made) ::unlink(secretsPath.c_str());
  };
  TDB_CONTEXT* db = ::tdb_open(secretsPath.c_str(), 0, TDB_DEFAULT, O_RDWR | O_CLOEXEC, 0600);
  if (db == nullptr && errno == ENOENT) {
    const int fd = ::open(secretsPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    made = fd >= 0;
    if (made) ::close(fd);
    // The new, empty file gets its header; one that appeared meanwhile is opened as it is.
    if (made || errno == EEXIST)
      db = ::tdb_open(secretsPath.c_str(), 0, TDB_DEFAULT, O_RDWR | (made ? O_CREAT : 0) | O_CLOEXEC, 0600);
  }
  if (db == nullptr) {
    const int e = errno;
    discard();
    // libtdb says EIO of a file whose header it cannot use.
    throw std::runtime_error("cannot open " + secretsPath + ": " +
                             (e == EIO ? "libtdb cannot read it as a tdb database (damaged, or another kind of "
                                         "file); it is left as it is"
                                       : std::strerror(e)));
  }
  // Samba's secrets are written in a transaction. A database that another program holds locked
  // is waited for a few seconds only: the caller learns that it could not be written. (A
  // transaction waits for the whole database without end, so the wait is made on a probe.)
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool free = false;
  while (!(free = ::tdb_lockall_read_nonblock(db) == 0) && std::chrono::steady_clock::now() < deadline)
    ::usleep(50 * 1000);
  if (free) ::tdb_unlockall_read(db);
  if (!free || ::tdb_transaction_start(db) != 0) {
    const std::string why = free ? ::tdb_errorstr(db) : "locked by another process";
    ::tdb_close(db);
    discard();
    throw std::runtime_error("cannot write " + secretsPath + ": " + why);
  }
  bool ok = true;
  for (const auto& [key, data] : records) ok = ok && ::tdb_store(db, bytes(key), bytes(data), TDB_REPLACE) == 0;
  if (ok) ok = ::tdb_transaction_commit(db) == 0;
  const std::string failure = ok ? "" : ::tdb_errorstr(db);
  if (!ok) ::tdb_transaction_cancel(db);
  ::tdb_close(db);
  if (!ok) discard();
  if (!ok) throw std::runtime_error("cannot write the machine password to " + secretsPath + ": " + failure);
}

}  // namespace quorix_standin
