// tdb_lock_holder: holds every lock of one tdb database, as another program working on it
// would, so a test can see what a run does with a database it cannot lock. Prints "locked"
// once it holds the locks and keeps them until it is ended (at most the given seconds).
// For tests only; never part of the product.
#include <fcntl.h>
#include <tdb.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tdb_lock_holder <database.tdb> <seconds>\n");
    return 2;
  }
  tdb_context* db = tdb_open(argv[1], 0, TDB_DEFAULT, O_RDWR, 0600);
  if (db == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  if (tdb_lockall(db) != 0) {
    std::fprintf(stderr, "%s: cannot lock: %s\n", argv[1], tdb_errorstr(db));
    return 1;
  }
  std::printf("locked\n");
  std::fflush(stdout);
  // The locks are the process's: they go when it ends, however it ends.
  ::sleep(static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)));
  tdb_unlockall(db);
  tdb_close(db);
  return 0;
}
