#pragma once

// The application menu: a fixed tree in Chinese (the application menu, 文件,
// 编辑, 显示, 窗口, 帮助), shown as a menu bar in the main window. Three items
// are shortcuts the page implements (",", "N", "K"): they reach the main
// window's page as `menu:press` with the key; the page names the ones the
// user switched off and the menu is rebuilt without their key equivalents.
// Quit (Ctrl+Q) goes through the quit confirmation; the edit items run the
// web view's editing commands, so copying and pasting in the page keep
// working. Everything here runs on the main thread.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace shell {
class Application;
}

namespace shell::menu {

// The window shell's predefined items.
enum class Standard {
    about, services, hide, hide_others, show_all, close_window, undo, redo, cut, copy, paste, select_all,
    fullscreen, minimize, zoom,
};

enum class Kind { standard, custom, fixed, separator };

struct Item {
    Kind kind = Kind::separator;
    std::string label;
    std::string id;                          // custom and fixed items
    std::optional<std::string> accelerator;  // "Ctrl+N", as GTK reads it after translation
    Standard standard = Standard::about;     // standard items
};

struct Submenu {
    std::string label;
    std::vector<Item> items;
};

using Menu = std::vector<Submenu>;

inline constexpr std::string_view rebuild_failed_text = "菜单更新失败";

// One custom item: id "press:<key>", Ctrl+<key> unless the key is one of
// `hidden` (whole texts, case-sensitive).
Item press_item(std::span<const std::string> hidden, std::string_view key, std::string_view label);
// The whole tree, in order.
Menu build(std::span<const std::string> hidden);
// The key equivalent of a standard item on this desktop; none for items
// without one.
std::optional<std::string> standard_accelerator(Standard standard);
// All accelerators of a menu, in order (for the log and for tests).
std::vector<std::string> accelerators(const Menu& menu);

// Builds the menu without hidden keys and shows it in the main window once
// that exists (attach). Set-up, before the main window is made.
Result<void> install(Application& app);
// Puts the current menu into the main window. After window::setup_main.
Result<void> attach(Application& app);
// The command set_menu_shortcuts: rebuilds and replaces the menu; on
// failure the old one stays and the error is rebuild_failed_text.
Result<void> set_shortcuts(Application& app, std::span<const std::string> hidden);

// A click on an item with `id` ("quit", "logs", "press:<key>").
void on_menu_event(Application& app, std::string_view id);

}  // namespace shell::menu
