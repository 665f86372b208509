// Graph schema version 2 and the one idempotent procedure that brings any database to it.
// The restricted runtime role only checks the stored version; every other login creates what
// is missing (IF NOT EXISTS throughout), adds pgvector's column and index when it can, and
// upgrades a version-1 graph once, in one transaction under an advisory lock.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "kg/pg.hpp"

namespace zindo::kg {

inline constexpr std::string_view kRuntimeRole = "zindo_app";
inline constexpr std::string_view kSchemaVersion = "2";

// One row about the documents searches can read: `stored` whether kg_node has its stored
// full-text column, `copy` whether the narrow search copy stands with all its triggers.
const std::string& search_documents_query();

// The whole procedure on `pool`. Errors carry the database's message, or the upgrade text
// for the runtime role on an out-of-date graph.
core::Result<void> ensure_schema(pg::Pool& pool);

// The whole current schema as one standalone SQL script for an empty database: the
// extensions, every table and index, and the stored version. The local engine's image runs
// it once when it initialises a new data volume.
std::string schema_script();

// The procedure on a short-lived pool of one connection to `url`, closed before returning.
core::Result<void> migrate_schema(const std::string& url);

}  // namespace zindo::kg
