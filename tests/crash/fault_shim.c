/* Preloaded into the agent by the disk-fault rig beside libfiu's POSIX preload, which fails
 * open, rename and unlink by path but not the descriptor-relative calls that the agent's folder
 * code makes. This makes openat, renameat, renameat2, unlinkat and mkdirat fail at random:
 *
 *   ROVUDUV_FAULT_PROBABILITY  chance of a failure per call (0 to 1)
 *   ROVUDUV_FAULT_SEED         seed of the generator (a fixed seed gives the same draws)
 *   ROVUDUV_FAULT_SWITCH       faults are on only while this file exists
 *
 * A failed call sets errno to ENOSPC, EIO or EMFILE (openat, mkdirat), or EIO or ENOSPC
 * (renames, unlink). Built by the rig with: cc -shared -fPIC -o fault_shim.so fault_shim.c -ldl
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static int ready;
static double probability;
static uint64_t state;
static const char* fault_switch;

static void setup(void) {
  const char* p = getenv("ROVUDUV_FAULT_PROBABILITY");
  const char* s = getenv("ROVUDUV_FAULT_SEED");
  probability = p ? atof(p) : 0;
  state = s ? strtoull(s, NULL, 10) * 2654435761u + 1 : 1;
  fault_switch = getenv("ROVUDUV_FAULT_SWITCH");
  ready = 1;
}

/* True, with errno set from `errs`, when this call is to fail. */
static int draw(const int* errs, int n) {
  int saved = errno;
  pthread_mutex_lock(&mu);
  if (!ready) setup();
  if (probability <= 0 || (fault_switch && access(fault_switch, F_OK) != 0)) {
    pthread_mutex_unlock(&mu);
    errno = saved;
    return 0;
  }
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  uint64_t r = state;
  pthread_mutex_unlock(&mu);
  if ((double)(r >> 11) / 9007199254740992.0 >= probability) {
    errno = saved;
    return 0;
  }
  errno = errs[(r & 0xff) % (uint64_t)n];
  return 1;
}

static const int kOpenErrs[] = {ENOSPC, EIO, EMFILE};
static const int kNameErrs[] = {EIO, ENOSPC};

#define REAL(name)                      \
  static __typeof__(&name) real_##name; \
  if (!real_##name) real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

static int open_at(const char* sym, int dirfd, const char* path, int flags, mode_t mode) {
  typedef int (*fn)(int, const char*, int, ...);
  fn real = (fn)dlsym(RTLD_NEXT, sym);
  if (draw(kOpenErrs, 3)) return -1;
  return real(dirfd, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  return open_at("openat", dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  return open_at("openat64", dirfd, path, flags, mode);
}

int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
  REAL(renameat);
  if (draw(kNameErrs, 2)) return -1;
  return real_renameat(olddirfd, oldpath, newdirfd, newpath);
}

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
              unsigned int flags) {
  REAL(renameat2);
  if (draw(kNameErrs, 2)) return -1;
  return real_renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
}

int unlinkat(int dirfd, const char* path, int flags) {
  REAL(unlinkat);
  if (draw(kNameErrs, 2)) return -1;
  return real_unlinkat(dirfd, path, flags);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  REAL(mkdirat);
  if (draw(kOpenErrs, 3)) return -1;
  return real_mkdirat(dirfd, path, mode);
}
