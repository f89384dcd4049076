#include "e2e_support.hpp"

namespace thalonlite::e2e {

std::string BuildDir() { return ROVUDUV_BINARY_DIR; }
std::string SourceDir() { return ROVUDUV_SOURCE_DIR; }

}  // namespace thalonlite::e2e
