/* Test fault injection: makes libtdb's tdb_store fail for keys that begin with the text in
   TDB_STORE_FAIL_PREFIX, and pass every other call to the real function. Loaded into a test
   run with LD_PRELOAD; never part of the product. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <tdb.h>

typedef int (*store_function)(struct tdb_context*, TDB_DATA, TDB_DATA, int);

int tdb_store(struct tdb_context* tdb, TDB_DATA key, TDB_DATA dbuf, int flag) {
  const char* prefix = getenv("TDB_STORE_FAIL_PREFIX");
  if (prefix != NULL && *prefix != '\0' && key.dsize >= strlen(prefix) && memcmp(key.dptr, prefix, strlen(prefix)) == 0)
    return -1;
  store_function real;
  *(void**)(&real) = dlsym(RTLD_NEXT, "tdb_store");
  return real(tdb, key, dbuf, flag);
}
