// The self-update: the release feed and the key that signs its files (settings of the build),
// the check of the feed's manifest against this program's version, the download with
// progress, minisign verification, and the replacement of the program file. Network and file
// work only, callable from any thread; the shell's updater commands drive it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace zindo::desktop::updater {

struct Settings {
  std::string endpoint;  // the release manifest's address
  std::string pubkey;    // base64 of a minisign public-key file (comment line, key line)
};

// The built-in settings. ZINDO_UPDATER_ENDPOINT replaces the endpoint, but only with a
// loopback address (tests); any other value is refused and the built-in one kept.
Settings default_settings();

// The entry of the manifest for this platform (linux-x86_64).
struct Release {
  std::string version, notes, pub_date, url, signature;
};

// Semantic-version order of two versions ("1.2.3", "v1.2.3-rc.1+build"): <0, 0, >0; an
// error for text that is not a version.
core::Result<int> compare_versions(std::string_view a, std::string_view b);

// Whether `url` may be fetched: https, or http to a loopback address when `loopback_ok`.
core::Result<> check_url(std::string_view url, bool loopback_ok);

// Fetches the manifest; the release when it is newer than `current`, nothing otherwise.
core::Result<std::optional<Release>> check(const Settings& settings, std::string_view current);

// Bytes received so far, and the whole size when the server said it.
using Progress = std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>;

// A downloaded update: a private file without a name (removed from its folder as soon as it
// was made, so nothing can swap it and nothing is left behind), whose signature was checked
// when the download ended. Move-only; the file goes with the object.
class Downloaded {
 public:
  Downloaded() = default;
  Downloaded(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  Downloaded(Downloaded&& other) noexcept;
  Downloaded& operator=(Downloaded&& other) noexcept;
  ~Downloaded();
  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Downloads the release's file into `folder` (beside the program it replaces), hashing it
// as it arrives, and verifies its signature; never more than the file's cap in memory.
core::Result<Downloaded> download(const Settings& settings, const Release& release,
                                  const std::filesystem::path& folder, const Progress& progress);

// Verifies a minisign signature (base64 of the signature file, as the manifest carries it)
// of `data` with `pubkey` (base64 of the public-key file): the key id, the signature over the
// file and the global signature over the trusted comment, exactly as it was signed.
core::Result<> verify(std::string_view pubkey, std::string_view signature, std::string_view data);

// Replaces `program` with the downloaded file in one rename: a new file is written beside it
// (same mode) and renamed over it, so the old program stays whole until the new one is in
// place. The bytes written are checked against the signature again as they are copied, and
// only a match is renamed into place.
core::Result<> install(const std::filesystem::path& program, const Downloaded& file,
                       std::string_view pubkey, std::string_view signature);

// The file of the running program.
std::filesystem::path current_program();

// What the updater's commands share between calls: the settings, the program file it
// replaces, the release last offered and the verified file last downloaded.
struct State {
  std::mutex mu;
  Settings settings = default_settings();
  std::filesystem::path program = current_program();
  std::optional<Release> offered;
  std::optional<Downloaded> downloaded;
};

}  // namespace zindo::desktop::updater
