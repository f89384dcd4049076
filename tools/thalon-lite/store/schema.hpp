#pragma once

#include "store/sqlite.hpp"

namespace thalonlite::store {

// The schema version this program writes; recorded in the file's user_version.
inline constexpr int kSchemaVersion = 1;

// Brings the file's schema up to kSchemaVersion, in one transaction per step. A file made by
// a newer program is refused rather than written in a shape it does not know.
Status Migrate(Database& db);

}  // namespace thalonlite::store
