/*
 * Turns posted text into a command and its arguments, giving nullopt at the first check that
 * fails.
 */
#include "shell/shell.hpp"

#include <utility>

namespace zindo::shell {

std::optional<Message> read_message(std::string_view text) {
  auto parsed = core::parse_json_bytes(text);
  if (!parsed) return std::nullopt;
  return message_of(std::move(*parsed));
}

std::optional<Message> message_of(core::Json message) {
  if (!message.is_object()) return std::nullopt;
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return std::nullopt;
  Message out;
  out.cmd = std::move(cmd->get_ref<std::string&>());
  // Any JSON value is taken as it stands, null included; only a missing key leaves the default
  // empty object.
  if (auto args = message.find("args"); args != message.end()) out.args = std::move(*args);
  return out;
}

}  // namespace zindo::shell
