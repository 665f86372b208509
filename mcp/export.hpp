// The maintenance subcommands that copy a graph out and in: `export` writes the JSONL
// format to standard output or to a file (through "<path>.partial", renamed when complete),
// `import` adds a JSONL file's records to the graph. Both report on standard error.
#pragma once

#include <optional>
#include <string>

#include "core/result.hpp"

namespace zindo::mcp {

core::Result<void> run_export(const std::string& url, const std::optional<std::string>& path);
core::Result<void> run_import(const std::string& url, const std::string& path);

}  // namespace zindo::mcp
