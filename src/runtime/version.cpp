/*
 * Hands out the version text supplied by the build; compilation stops when it is missing.
 */
#include "runtime/version.hpp"

#include "rovuduv_version.inc"

#ifndef ROVUDUV_VERSION
#error "ROVUDUV_VERSION must be defined by the build"
#endif

namespace rovuduv::runtime {

std::string_view Version() { return ROVUDUV_VERSION; }

}  // namespace rovuduv::runtime
