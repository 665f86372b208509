/*
 * Moves a bundle of the legacy name to its new name and passes back where the program then lies.
 * rename_to_zindo reads the running program's path from the /proc link and hands it, with the
 * registration step, to rename_bundle_of. There the path's shape is checked before the disk is
 * touched, and registration follows only a rename that succeeded. Each early return yields
 * nothing, which leaves the caller on the path it already had.
 */
#include "desktop/bundle.hpp"

#include "core/log.hpp"
#include "core/process.hpp"
#include "core/utf8.hpp"
#include "desktop/lib.hpp"

namespace zindo::desktop {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "zindo_desktop_lib";

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Runs the registration tool and waits, ignoring its outcome.
void register_with_launch_services(const fs::path& bundle) {
  core::process::Options options;
  options.out = core::process::Stream::Null;
  options.err = core::process::Stream::Null;
  (void)core::process::run({std::string(kLsRegister), "-f", bundle.string()}, options);
}

}  // namespace

std::optional<fs::path> rename_bundle_of(const fs::path& exe,
                                         const std::function<void(const fs::path&)>& reg) {
  fs::path macos = exe.parent_path();
  if (macos.filename() != "MacOS") return std::nullopt;
  fs::path contents = macos.parent_path();
  if (contents.filename() != "Contents") return std::nullopt;
  fs::path bundle = contents.parent_path();
  std::string ext = bundle.extension().string();
  if (!iequals_ascii(ext, ".app")) return std::nullopt;
  std::string name = bundle.filename().string();
  if (!core::is_valid_utf8(name) || !iequals_ascii(name, "kestomar.app")) return std::nullopt;
  // A bare relative "kestomar.app/Contents/MacOS/x" stops here, since it names no folder to hold
  // the renamed bundle.
  if (!bundle.has_parent_path() || bundle.parent_path() == bundle) return std::nullopt;
  fs::path target = bundle.parent_path() / "zindo.app";

  std::error_code ec;
  auto st = fs::symlink_status(target, ec);
  // The status is that of the entry itself, so even a dangling link called zindo.app blocks the
  // move. A failed look-up gives the type none and goes on to the rename, which reports its own
  // error.
  if (st.type() != fs::file_type::not_found && st.type() != fs::file_type::none) {
    core::log::warn(kTarget,
                    "still running from the pre-rebrand bundle: a zindo.app already exists "
                    "beside it, so renaming would overwrite a second install. Remove whichever "
                    "is unwanted by hand.",
                    {{"bundle", bundle.string()}, {"existing", target.string()}});
    return std::nullopt;
  }
  fs::rename(bundle, target, ec);
  if (ec) {
    core::log::warn(kTarget, "could not rename the pre-rebrand app bundle; continuing from it",
                    {{"bundle", bundle.string()}, {"error", ec.message()}});
    return std::nullopt;
  }
  core::log::info(kTarget, "renamed the pre-rebrand app bundle",
                  {{"from", bundle.string()}, {"to", target.string()}});
  reg(target);
  // Only the bundle folder's name differs: /A/kestomar.app/Contents/MacOS/x becomes
  // /A/zindo.app/Contents/MacOS/x.
  return target / "Contents" / "MacOS" / exe.filename();
}

std::optional<fs::path> rename_to_zindo() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return rename_bundle_of(exe, register_with_launch_services);
}

}  // namespace zindo::desktop
