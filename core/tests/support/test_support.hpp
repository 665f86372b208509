// Fixtures shared by every library's tests: a private temporary folder, a temporary HOME,
// and fresh PostgreSQL databases on the throwaway cluster that scripts/test starts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zindo::testing {

// A temporary folder removed with everything in it when the object ends.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Points HOME at a fresh temporary folder for the object's lifetime.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::optional<std::string> old_;
};

// The administrator URL of the test cluster (ZINDO_TEST_PG_URL). When it is missing the
// calling test is skipped, or failed when CI=true.
std::optional<std::string> pg_admin_url();

// Creates a new empty database with the vector extension available and returns its URL.
// Call through ZINDO_REQUIRE_PG, which skips or fails when no cluster is there.
std::string fresh_database(const std::string& admin_url, const std::string& prefix = "t");

// Runs one SQL statement as the administrator of `url`; returns the error text or "".
std::string pg_exec(const std::string& url, const std::string& sql);

// Writes `text` to `path`, creating parent folders.
void write_file(const std::filesystem::path& path, const std::string& text);
std::string read_file(const std::filesystem::path& path);

// The width and height a PNG's header gives; {0, 0} for bytes that are not a PNG.
inline std::pair<unsigned, unsigned> png_size(std::string_view bytes) {
  if (bytes.size() < 24 || !bytes.starts_with("\x89PNG\r\n\x1a\n")) return {0, 0};
  auto be32 = [&](size_t at) {
    unsigned v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

}  // namespace zindo::testing

// Declares `url` as a fresh database URL, or skips/fails the test when no cluster exists.
#define ZINDO_REQUIRE_PG(url)                                                       \
  auto zindo_admin_url_ = ::zindo::testing::pg_admin_url();                         \
  if (!zindo_admin_url_) {                                                          \
    if (std::getenv("CI") && std::string(std::getenv("CI")) == "true")              \
      FAIL() << "ZINDO_TEST_PG_URL is not set: run the tests through scripts/test"; \
    GTEST_SKIP() << "ZINDO_TEST_PG_URL is not set";                                 \
  }                                                                                 \
  const std::string url = ::zindo::testing::fresh_database(*zindo_admin_url_)
