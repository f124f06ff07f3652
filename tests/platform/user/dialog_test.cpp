// Dialogs from templates, IsDialogMessage and the system menu.
#include "tests/platform/user/user_fixture.h"

using ufix::UserTest;

namespace {

// Positions and sizes are in dialog units, not pixels. The id -1 is looked up below as 0xFFFF, its
// 16 bit form.
const user_dialog_item cancel_items[] = {
    {-1, "STATIC", "Printing...", 3, 6, 136, 11, SS_CENTER | WS_VISIBLE | WS_GROUP},
    {2, "BUTTON", "&Cancel", 52, 22, 37, 14, BS_DEFPUSHBUTTON | WS_VISIBLE | WS_TABSTOP},
};
// The last number has to match the number of entries in cancel_items.
const user_dialog_template cancel_dialog{WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME,
                                         22, 51, 142, 41, "Cancel", cancel_items, 2};

// Global because dialog_proc is a plain function without a context of its own. Each test assigns a
// fresh dialog_log before creating a dialog.
struct dialog_log {
    std::vector<std::string> lines;
    LPARAM init = 0;
    BOOL init_result = TRUE;
} dlog;

BOOL dialog_proc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
    // Here wp is the control about to receive the focus and lp the value given to
    // CreateDialogParam. Returning TRUE leaves the focus to go to that control.
    if (msg == WM_INITDIALOG) {
        dlog.init = lp;
        dlog.lines.push_back("init focus-item " + std::to_string(GetDlgCtrlID(wp)));
        return dlog.init_result;
    }
    if (msg == WM_COMMAND) {
        dlog.lines.push_back("command " + std::to_string(wp));
        DestroyWindow(dlg);
        return TRUE;
    }
    return FALSE;
}

}  // namespace

TEST_F(UserTest, DialogFromTemplateGetsItsItemsAndInitDialog) {
    dlog = dialog_log{};
    HWND owner = make("owner", 0, WS_VISIBLE, 0, 100, 100, 400, 300);
    ASSERT_TRUE(user_register_dialog(9, "CANCEL_DIALOG", &cancel_dialog));
    // The template was registered in capitals, so this also checks that names ignore case.
    HWND dlg = CreateDialogParam(9, "cancel_dialog", owner, dialog_proc, 1234);
    ASSERT_NE(0, dlg);
    EXPECT_EQ(1234, dlog.init);
    EXPECT_EQ(std::vector<std::string>{"init focus-item 2"}, dlog.lines);
    HWND button = GetDlgItem(dlg, 2);
    ASSERT_NE(0, button);
    EXPECT_EQ(button, GetFocus());  // WM_INITDIALOG returned TRUE
    EXPECT_NE(0, GetDlgItem(dlg, 0xFFFF));
    EXPECT_EQ(owner, GetParent(dlg));
    EXPECT_TRUE(IsWindowVisible(dlg));
    RECT r;
    GetWindowRect(dlg, &r);
    // The template position counts from the owner at 100, and horizontal units are quarters of the
    // base width. With a base of 8, 22 units would be 44 pixels and the left edge 144.
    EXPECT_EQ(100 + 22 * USER_DLG_BASE_X / 4, r.left);
    EXPECT_EQ(142 * USER_DLG_BASE_X / 4, r.right - r.left);
    char caption[16];
    GetWindowText(dlg, caption, sizeof caption);
    EXPECT_STREQ("Cancel", caption);
    EXPECT_EQ(0, CreateDialog(9, "NO_SUCH", owner, dialog_proc));
}

TEST_F(UserTest, IsDialogMessageTurnsKeysIntoCommands) {
    dlog = dialog_log{};
    HWND owner = make("owner");
    user_register_dialog(9, "CANCEL_DIALOG", &cancel_dialog);
    HWND dlg = CreateDialog(9, "CANCEL_DIALOG", owner, dialog_proc);
    MSG other{owner, WM_KEYDOWN, VK_ESCAPE, 0, 0, {0, 0}};
    EXPECT_FALSE(IsDialogMessage(dlg, &other));  // not for the dialog
    // The key is addressed to the button, not to the dialog itself, and still becomes the dialog's
    // command 2.
    MSG esc{GetDlgItem(dlg, 2), WM_KEYDOWN, VK_ESCAPE, 0, 0, {0, 0}};
    EXPECT_TRUE(IsDialogMessage(dlg, &esc));
    EXPECT_EQ("command 2", dlog.lines.back());
    EXPECT_FALSE(IsWindow(dlg));

    dlg = CreateDialog(9, "CANCEL_DIALOG", owner, dialog_proc);
    user_click_button(GetDlgItem(dlg, 2));
    // Creating the second dialog logged an init line, so the last line is a command again only
    // because the click sent one.
    EXPECT_EQ("command 2", dlog.lines.back());
    EXPECT_FALSE(IsWindow(dlg));
}

TEST_F(UserTest, SystemMenuItemsCanBeGreyedAndGreyedCloseIsIgnored) {
    HWND w = make("w", 0, WS_VISIBLE | WS_SYSMENU);
    HMENU menu = GetSystemMenu(w, FALSE);
    ASSERT_NE(0, menu);
    EXPECT_EQ(menu, GetSystemMenu(w, FALSE));
    EXPECT_EQ(0, GetSystemMenu(make("plain"), FALSE));
    // The return value is the state before the change, or -1 for an item the menu does not have,
    // as checked below.
    EXPECT_EQ(MF_ENABLED, static_cast<UINT>(EnableMenuItem(menu, SC_CLOSE, MF_BYCOMMAND | MF_GRAYED)));
    EXPECT_EQ(MF_GRAYED, static_cast<UINT>(user_menu_item_state(menu, SC_CLOSE)));
    EXPECT_EQ(-1, EnableMenuItem(menu, 0x1234, MF_GRAYED));
    SendMessage(w, WM_SYSCOMMAND, SC_CLOSE, 0);
    EXPECT_TRUE(IsWindow(w));
    // Reverting drops the greying, so the same close command now destroys the window.
    GetSystemMenu(w, TRUE);  // revert
    SendMessage(w, WM_SYSCOMMAND, SC_CLOSE, 0);
    EXPECT_FALSE(IsWindow(w));
}
