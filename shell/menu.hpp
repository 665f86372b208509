// The application menu as plain data, so that desktop code describes it headless and the
// window-system implementation builds the native menu from it. Standard items carry a role
// whose action and label the implementation supplies (unless a label is given); custom items
// carry an identifier that is reported back when chosen.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zindo::shell {

enum class MenuRole {
  About,
  Services,
  Hide,
  HideOthers,
  ShowAll,
  Quit,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Minimize,
  CloseWindow,
};

struct MenuItem {
  enum class Kind { Standard, Custom, Separator };
  Kind kind = Kind::Separator;
  MenuRole role = MenuRole::About;         // Standard
  std::string id;                          // Custom
  std::optional<std::string> label;        // Custom, or a Standard item's own label
  std::optional<std::string> accelerator;  // "CmdOrCtrl+,"
  bool enabled = true;

  static MenuItem separator() { return {}; }
  static MenuItem standard(MenuRole role, std::optional<std::string> label = std::nullopt) {
    MenuItem m;
    m.kind = Kind::Standard;
    m.role = role;
    m.label = std::move(label);
    return m;
  }
  static MenuItem custom(std::string id, std::string label, std::optional<std::string> accel) {
    MenuItem m;
    m.kind = Kind::Custom;
    m.id = std::move(id);
    m.label = std::move(label);
    m.accelerator = std::move(accel);
    return m;
  }
};

struct Submenu {
  std::string title;
  std::vector<MenuItem> items;
  bool enabled = true;
};

struct MenuBar {
  std::vector<Submenu> menus;
};

}  // namespace zindo::shell
