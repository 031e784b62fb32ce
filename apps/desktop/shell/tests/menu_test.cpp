/*
 * Checks the menu tree that build() returns for a given list of hidden keys. The tests walk the
 * tree through two small lookups, one gathering the shortcuts of custom items and one finding an
 * item by its id, and compare labels, ids and accelerators with fixed lists. Between them they pin
 * down that hiding a key takes away a shortcut and never an item.
 */
#include <gtest/gtest.h>

#include "menu.h"

namespace shell::menu {
namespace {

// Gives "id=accelerator" for each custom item that still has a shortcut, in tree order. Items of
// other kinds, such as quit, are left out, so a test sees just what hiding can change.
std::vector<std::string> custom_accelerators(const Menu& menu) {
    std::vector<std::string> out;
    for (const Submenu& sub : menu) {
        for (const Item& item : sub.items) {
            if (item.kind == Kind::custom && item.accelerator) out.push_back(item.id + "=" + *item.accelerator);
        }
    }
    return out;
}

// The pointer leads into `menu` itself, so it is good only as long as that menu lives; nullptr
// means that no item has the id.
const Item* find_id(const Menu& menu, std::string_view id) {
    for (const Submenu& sub : menu) {
        for (const Item& item : sub.items) {
            if (item.id == id) return &item;
        }
    }
    return nullptr;
}

TEST(Menu, TheTreeHoldsTheFixedChineseMenus) {
    const Menu menu = build({});
    std::vector<std::string> tops;
    for (const Submenu& sub : menu) tops.push_back(sub.label);
    // The checks below reach menus by their place in this list: 0 is the program's own, 2 is
    // editing, 5 is help.
    EXPECT_EQ(tops, (std::vector<std::string>{"Kelvary", "文件", "编辑", "显示", "窗口", "帮助"}));
    std::vector<std::string> app_labels;
    for (const Item& item : menu[0].items) app_labels.push_back(item.kind == Kind::separator ? "-" : item.label);
    EXPECT_EQ(app_labels, (std::vector<std::string>{"关于 Kelvary", "-", "设置…", "-", "服务", "-", "隐藏 Kelvary",
                                                    "隐藏其他", "显示主窗口", "-", "退出 Kelvary"}));
    std::vector<std::string> edit_labels;
    for (const Item& item : menu[2].items) edit_labels.push_back(item.kind == Kind::separator ? "-" : item.label);
    EXPECT_EQ(edit_labels,
              (std::vector<std::string>{"撤销", "重做", "-", "剪切", "复制", "粘贴", "全选", "-", "搜索…"}));
    EXPECT_EQ(menu[5].items.size(), 1u);
    EXPECT_EQ(menu[5].items[0].id, "logs");
    EXPECT_EQ(menu[5].items[0].label, "打开日志文件夹");
    EXPECT_FALSE(menu[5].items[0].accelerator);
    EXPECT_EQ(find_id(menu, "press:N")->label, "新建会议");
    // Copying keeps its key: the page's text fields are served by the menu.
    EXPECT_EQ(menu[2].items[3].accelerator, "Ctrl+X");
    EXPECT_EQ(menu[2].items[4].accelerator, "Ctrl+C");
    EXPECT_EQ(menu[2].items[5].accelerator, "Ctrl+V");
    EXPECT_EQ(menu[2].items[6].accelerator, "Ctrl+A");
}

TEST(Menu, HiddenKeysLoseOnlyTheirShortcut) {
    struct Case {
        std::vector<std::string> hidden;
        std::vector<std::string> left;
    };
    const std::vector<std::string> all{"press:,=Ctrl+,", "press:N=Ctrl+N", "press:K=Ctrl+K"};
    // A hidden entry counts only if it equals the key exactly: "n", "Ctrl+N" and " N" all leave
    // "press:N=Ctrl+N" in place, while "N" removes it.
    const Case cases[] = {
        {{}, all},
        {{"N", ","}, {"press:K=Ctrl+K"}},
        {{"n"}, all},
        {{"play", "Ctrl+N", " N"}, all},
        {{"N", "K", ","}, {}},
    };
    for (const Case& c : cases) {
        const Menu menu = build(c.hidden);
        EXPECT_EQ(custom_accelerators(menu), c.left) << c.hidden.size();
        // The items stay, and quit keeps its key whatever is hidden.
        EXPECT_NE(find_id(menu, "press:N"), nullptr);
        EXPECT_NE(find_id(menu, "press:,"), nullptr);
        EXPECT_EQ(find_id(menu, "quit")->accelerator, "Ctrl+Q");
    }
}

TEST(Menu, ACustomItemIsNamedAfterItsKey) {
    const std::vector<std::string> hidden{"K"};
    const Item n = press_item(hidden, "N", "新建会议");
    EXPECT_EQ(n.id, "press:N");
    EXPECT_EQ(n.kind, Kind::custom);
    EXPECT_EQ(n.accelerator, "Ctrl+N");
    EXPECT_FALSE(press_item(hidden, "K", "搜索…").accelerator);
}

}  // namespace
}  // namespace shell::menu
