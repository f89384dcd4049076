// Signature verifications per second: in-process with the key read once (the agent's way),
// in-process with the key read at every verification, and gpgv started as a process per
// verification, all over the same signatures.
//   runtime_verify_bench [SECONDS_IN_PROCESS] [GPGV_RUNS]
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "runtime/verify.hpp"
#include "support/signer.hpp"

// Signs a fixed set of envelopes with a freshly generated key, then times three ways of checking
// those signatures and prints the rates. Digests and signatures are made before any clock starts,
// so signing is in none of the figures. The two in-process loops run for a given time and count
// their rounds, while the gpgv loop runs a given number of times. The first check that fails ends
// the program with status 1, so a printed rate counts only accepted signatures.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using rovuduv::testing::SigningKey;
namespace runtime = rovuduv::runtime;
namespace control = rovuduv::control;

// The loops take the envelopes in rotation by remainder: round 63 uses index 63 and round 64
// starts again at index 0.
constexpr int kEnvelopes = 64;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs argv with output discarded; returns the exit status.
int Spawn(const std::vector<std::string>& args) {
  // The pointers borrow the strings in args, which must outlive the spawn; the closing null marks
  // the end of the list for the child.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // Looks the program up on PATH and returns an error number instead of setting errno. The child
  // gets the current environ, including what setenv changed earlier.
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // An exit status exists only after a normal exit; a child ended by a signal gives -1, so callers
  // need only compare with 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const int gpgvRuns = argc > 2 ? std::atoi(argv[2]) : 200;

  auto key = SigningKey::Generate("bench");
  if (!key.ok()) {
    std::fprintf(stderr, "key: %s\n", key.message().c_str());
    return 1;
  }
  std::vector<control::PingResponseEnvelope> envelopes(kEnvelopes);
  std::vector<std::string> digests, rawSigs, sigs;
  for (int i = 0; i < kEnvelopes; ++i) {
    envelopes[i].Command.JobId = i + 1;
    envelopes[i].Command.Package = "bench";
    envelopes[i].Interval = 15'000'000'000;
    auto d = runtime::checksum(envelopes[i]);
    digests.emplace_back(reinterpret_cast<const char*>(d->data()), d->size());
    // The signature covers the digest bytes, not the envelope. The raw form goes to gpgv as a
    // file, the Base64 form to the in-process checks.
    rawSigs.push_back(*(*key)->Sign(digests.back()));
    sigs.push_back(rovuduv::Base64Encode(rawSigs.back()));
  }

  // In-process, key read once.
  runtime::CommandVerifier verifier((*key)->PublicKeyArmored());
  long once = 0;
  auto start = Clock::now();
  while (Seconds(Clock::now() - start) < seconds) {
    const int i = static_cast<int>(once % kEnvelopes);
    if (!verifier.verifyCommand(envelopes[i], sigs[i]).ok()) {
      std::fprintf(stderr, "in-process verification failed\n");
      return 1;
    }
    ++once;
  }
  // Divides by the time really elapsed, since the last round can end after the limit.
  const double onceRate = once / Seconds(Clock::now() - start);

  // In-process, key read at every verification.
  long reread = 0;
  start = Clock::now();
  while (Seconds(Clock::now() - start) < seconds) {
    const int i = static_cast<int>(reread % kEnvelopes);
    // The armored key is fetched inside the loop, so that cost is part of this rate.
    if (!runtime::verifyCommand(envelopes[i], sigs[i], (*key)->PublicKeyArmored()).ok()) return 1;
    ++reread;
  }
  const double rereadRate = reread / Seconds(Clock::now() - start);

  // gpgv, one process per verification, over the same digests and signatures.
  char tmpl[] = "/tmp/rovuduv-verify-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string armored = dir + "/key.asc", keyring = dir + "/keyring.gpg";
  (void)rovuduv::WriteFileAtomic(armored, (*key)->PublicKeyArmored(), 0600);
  // Keeps gpg away from the user's own GnuPG folder; the spawned tools inherit the setting.
  setenv("GNUPGHOME", dir.c_str(), 1);
  // gpgv reads a binary keyring, so the armored key is converted once, before the clock starts.
  if (Spawn({"gpg", "--batch", "--yes", "--dearmor", "-o", keyring, armored}) != 0) {
    std::fprintf(stderr, "gpg --dearmor failed (is gnupg installed?)\n");
    return 1;
  }
  for (int i = 0; i < kEnvelopes; ++i) {
    (void)rovuduv::WriteFileAtomic(dir + "/d" + std::to_string(i), digests[i], 0600);
    (void)rovuduv::WriteFileAtomic(dir + "/d" + std::to_string(i) + ".sig", rawSigs[i], 0600);
  }
  start = Clock::now();
  for (int n = 0; n < gpgvRuns; ++n) {
    const std::string d = dir + "/d" + std::to_string(n % kEnvelopes);
    if (Spawn({"gpgv", "--keyring", keyring, d + ".sig", d}) != 0) {
      std::fprintf(stderr, "gpgv refused a signature\n");
      return 1;
    }
  }
  const double gpgvRate = gpgvRuns / Seconds(Clock::now() - start);
  std::filesystem::remove_all(dir);

  std::printf("in-process, key read once:        %9.0f verifications/s (%ld in %.1f s)\n", onceRate,
              once, seconds);
  std::printf("in-process, key read every time:  %9.0f verifications/s (%ld)\n", rereadRate,
              reread);
  std::printf("gpgv process per verification:    %9.0f verifications/s (%d runs)\n", gpgvRate,
              gpgvRuns);
  // With 20,000 checks/s in-process and 200 through gpgv this prints 100.0x.
  std::printf("ratio key-once / gpgv:            %9.1fx\n", onceRate / gpgvRate);
  return 0;
}
