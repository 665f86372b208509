// The local graph engine for tests: the stand-in docker program (pty/tests/data/docker) first
// on PATH, whose compose project is a real throwaway PostgreSQL on the engine's fixed
// loopback port. That port is one per machine, so a fixture holds a machine-wide lock while
// it lives; other tests (and other checkouts' test runs) that bring the engine up wait.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "core/tests/support/test_support.hpp"

namespace zindo::testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The machine-wide hold on the engine's loopback port.
class EnginePort {
 public:
  EnginePort()
      : lock_(::open("/tmp/zindo-graph-engine-port.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)),
        locked_(lock_ >= 0 && ::flock(lock_, LOCK_EX) == 0) {}
  ~EnginePort() {
    if (lock_ >= 0) ::close(lock_);
  }
  EnginePort(const EnginePort&) = delete;
  EnginePort& operator=(const EnginePort&) = delete;
  bool locked() const { return locked_; }

 private:
  int lock_;
  bool locked_;
};

class EngineDocker {
 public:
  EngineDocker()
      : state_("FAKE_DOCKER_DIR", dir_.path().string()),
        path_("PATH", bin().string() + ":/usr/bin:/bin") {
    std::filesystem::create_directories(bin());
    std::filesystem::copy_file(ZINDO_FAKE_DOCKER, bin() / "docker");
    ::chmod((bin() / "docker").c_str(), 0755);
  }
  ~EngineDocker() { stop(); }

  std::filesystem::path bin() const { return dir_.path() / "bin"; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path volume() const {
    return dir_.path() / "volumes" / "zindo-graph_zindo-graph-data";
  }
  bool locked() const { return port_.locked(); }
  // Makes a verb of the stand-in exit with `code` (for example "info" for a stopped daemon).
  void answer(const std::string& verb, int code) const {
    write_file(dir_.path() / (verb + ".rc"), std::to_string(code));
  }
  // Stops the server if it still runs (a test that failed half-way).
  void stop() const {
    if (!std::filesystem::exists(volume() / "data" / "postmaster.pid")) return;
    std::string cmd = std::string(::geteuid() == 0 ? "/usr/sbin/runuser -u postgres -- " : "") +
                      "/usr/lib/postgresql/15/bin/pg_ctl stop -w -m immediate -D '" +
                      (volume() / "data").string() + "' >/dev/null 2>&1";
    (void)!std::system(cmd.c_str());
  }

 private:
  EnginePort port_;
  TempDir dir_;
  ScopedEnv state_;
  ScopedEnv path_;
};

// The runtime URL's password replaced by the administrator's, for checks made as `zindo`.
inline std::string engine_admin_url(const std::string& admin_password) {
  return "postgresql://zindo:" + admin_password + "@127.0.0.1:15432/zindo_kg";
}

}  // namespace zindo::testing
