// Fetching model files from the model hub over https (http only to this machine). A file is written
// to a private temporary name beside its destination and renamed into place only once it is
// complete, so an interrupted download (time-out, size limit, lost connection, crash) never
// leaves a partial file under the final name. Progress is logged as the bytes arrive.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace zindo::kg::hub {

// The hub's address: ZINDO_EMBED_HUB when set and not blank, else the public hub.
std::string address();

struct Options {
  std::chrono::seconds connect_timeout{30};
  // A transfer that receives nothing for this long is abandoned.
  std::chrono::seconds stall_timeout{60};
  std::chrono::seconds total_timeout{1800};
  uint64_t max_bytes = uint64_t{1} << 30;  // per file
};

// Downloads `url` (following redirects on https, or http on this machine) into `dest`.
core::Result<void> download(const std::string& url, const std::filesystem::path& dest,
                            const Options& options = {});

struct RepoFile {
  std::string remote;  // path inside the repository, e.g. "onnx/model.onnx"
  std::string local;   // file name inside the destination folder
};

// Makes sure every file is in `folder`, downloading the missing ones from
// `<hub>/<repo>/resolve/<revision>/<remote>`. Files already there are not fetched again.
core::Result<void> ensure_files(const std::string& hub, const std::string& repo,
                                const std::string& revision, const std::vector<RepoFile>& files,
                                const std::filesystem::path& folder, const Options& options = {});

}  // namespace zindo::kg::hub
