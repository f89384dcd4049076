/*
 * Draws whole-second delays from one generator that the process shares under a mutex.
 */
#include "cve/random_delay.hpp"

#include <mutex>
#include <random>

namespace rovuduv::cve {
namespace {

struct ProcessRandom {
  std::mutex mu;
  std::mt19937_64 generator{
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count())};  // guarded by mu
};

ProcessRandom& Random() {
  // Initialised once even when threads race to it; mu guards the draws.
  static ProcessRandom random;
  return random;
}

}  // namespace

std::chrono::seconds RandomDelay(int64_t minutes) {
  // For 1 minute the range is 0 to 59; for 0 the upper bound would fall below the lower, which the
  // distribution forbids.
  std::uniform_int_distribution<int64_t> range(0, minutes * 60 - 1);
  ProcessRandom& r = Random();
  std::lock_guard lock(r.mu);
  return std::chrono::seconds(range(r.generator));
}

}  // namespace rovuduv::cve
