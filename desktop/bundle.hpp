// The move of the legacy bundle: a program running from "kestomar.app" (any ASCII case)
// renames its bundle to "zindo.app" beside it, registers it and reports where its program now
// lies, so that start-up relaunches from there. Never fails the start: problems are logged.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

namespace zindo::desktop {

// The bundle registration tool; its failure is harmless. On systems without it nothing runs.
inline constexpr const char* kLsRegister =
    "/System/Library/Frameworks/CoreServices.framework/Frameworks/LaunchServices.framework/"
    "Support/lsregister";

// The program path inside the moved bundle when the bundle was moved; nothing otherwise.
std::optional<std::filesystem::path> rename_to_zindo();
// The same for a given program path (tests); `register_bundle` replaces the registration step.
std::optional<std::filesystem::path> rename_bundle_of(
    const std::filesystem::path& exe,
    const std::function<void(const std::filesystem::path&)>& register_bundle);

}  // namespace zindo::desktop
