#pragma once

#include <string>

namespace rovuduv::hostinfo {

// Runs `sudo dmidecode -s system-uuid` (always through sudo, whatever user the agent runs as)
// with the agent's environment, no input, standard output captured, and returns the output
// unchanged, trailing line break included. On any failure prints
// "cannot retrieve system uuid: %s\n" on the KODO error logger and returns "".
std::string getHwId();

// Starts that command now, so that it runs while the caller does other work; the next getHwId
// collects its output (and reports its failure) instead of starting it again. Does nothing when
// a started run is waiting already. Main thread only, before any other thread exists.
void startHwId();

}  // namespace rovuduv::hostinfo
