#pragma once
// The main window's template, once: its size and style, and every control's
// kind, text and rectangle in dialog units, in template order, which is also
// the tab order among the controls that take the focus. The Windows resource's
// dialog block is written from this file at build time (dialog_to_rc.py), the
// Qt window creates its controls from it, and the tests of both windows
// compare what they show with it.
//
// The generator reads the two tables below as text: each entry stays a braced
// row of literals and the names defined here and in resource.h.

#include "resource.h"

namespace tarnwell::res {

inline constexpr int kDialogWidth = 304;
inline constexpr int kDialogHeight = 366;
// The template's window styles; the Qt window makes the same fixed dialog
// with a caption and a close box.
inline constexpr const char* kDialogStyle =
    "DS_SETFONT | DS_MODALFRAME | DS_FIXEDSYS | WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU";
inline constexpr const char* kDialogExStyle = "WS_EX_APPWINDOW";
inline constexpr const char* kDialogFont = "8, \"MS Shell Dlg\", 0, 0, 0x1";

// What a control is. Each kind has one window class and the template styles
// that go with it.
enum class ItemKind {
    Frame,
    Label,
    Picture,
    PortList,
    Edit,
    PushButton,
    CheckBox,
    ComboBox,  // with an edit field: the baud rate
    DropDownList,
};

struct ItemClass {
    ItemKind kind;
    const char* windowClass;
    const char* style;
};

// clang-format off
inline constexpr ItemClass kItemClasses[] = {
    {ItemKind::Frame, "Button", "BS_GROUPBOX"},
    {ItemKind::Label, "Static", "SS_LEFT | WS_GROUP"},
    {ItemKind::Picture, "Static", "SS_BITMAP"},
    {ItemKind::PortList, "SysListView32", "LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_NOCOLUMNHEADER | WS_BORDER | WS_TABSTOP"},
    {ItemKind::Edit, "Edit", "ES_LEFT | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP"},
    {ItemKind::PushButton, "Button", "BS_PUSHBUTTON | WS_TABSTOP"},
    {ItemKind::CheckBox, "Button", "BS_AUTOCHECKBOX | WS_TABSTOP"},
    {ItemKind::ComboBox, "ComboBox", "CBS_DROPDOWN | WS_VSCROLL | WS_TABSTOP"},
    {ItemKind::DropDownList, "ComboBox", "CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP"},
};
// clang-format on

// A control's state as the template leaves it.
enum ItemFlags : unsigned {
    kShown = 0,
    kHidden = 1,
    kDisabled = 2,
    kTransparent = 4,  // the extended style: drawn after its siblings
};

struct DialogItem {
    int id;  // IDC_STATIC for a control that no code addresses
    ItemKind kind;
    const char* text;  // a picture shows bitmap `image` instead
    // A combo box's height is its dropped list's; its closed field is
    // kComboFieldHeight high.
    int x, y, cx, cy;
    unsigned flags;
    int image;
};

inline constexpr int kComboFieldHeight = 12;

// The promotion panel's controls are in the layout but hidden: nothing shows them.
// The header spans the window's whole width (kDialogWidth).
// clang-format off
inline constexpr DialogItem kDialogItems[] = {
    {IDC_STATIC, ItemKind::Frame, "Also try Quenrith", 7, 284, 290, 77, kHidden, 0},
    {IDC_PRODUCTTEXT, ItemKind::Label, "Static", 113, 293, 173, 42, kHidden, 0},
    {IDC_PRODUCTTITLE, ItemKind::Label, "Quenrith", 113, 293, 73, 8, kHidden | kTransparent, 0},
    {IDC_PORTLIST, ItemKind::PortList, "", 7, 167, 115, 186, kShown, 0},
    {IDC_FILENAME, ItemKind::Edit, "", 129, 80, 150, 12, kShown, 0},
    {IDC_BROWSE, ItemKind::PushButton, " ...", 281, 80, 16, 12, kShown, 0},
    {IDC_STARTSTOP, ItemKind::PushButton, "Start logging", 153, 309, 111, 14, kDisabled, 0},
    {IDC_BAUDRATE, ItemKind::ComboBox, "", 174, 121, 120, 126, kShown, 0},
    {IDC_DATABITS, ItemKind::DropDownList, "", 174, 136, 120, 109, kShown, 0},
    {IDC_PARITY, ItemKind::DropDownList, "", 174, 151, 120, 107, kShown, 0},
    {IDC_STOPBITS, ItemKind::DropDownList, "", 174, 166, 120, 91, kShown, 0},
    {IDC_FLOWCONTROL, ItemKind::DropDownList, "", 174, 181, 120, 92, kShown, 0},
    {IDC_CAPTION_BAUD, ItemKind::Label, "Baudrate", 132, 125, 30, 8, kShown, 0},
    {IDC_CAPTION_DATABITS, ItemKind::Label, "Data bits", 132, 139, 30, 8, kShown, 0},
    {IDC_CAPTION_PARITY, ItemKind::Label, "Parity", 132, 154, 20, 8, kShown, 0},
    {IDC_CAPTION_STOPBITS, ItemKind::Label, "Stop bits", 132, 169, 29, 8, kShown, 0},
    {IDC_CAPTION_FLOW, ItemKind::Label, "Flow control", 132, 184, 40, 8, kShown, 0},
    {IDC_APPEND, ItemKind::CheckBox, "Append to file", 129, 96, 61, 10, kShown, 0},
    {IDC_CAPTION_INFILE, ItemKind::Label, "Total bytes in file", 133, 224, 56, 8, kShown, 0},
    {IDC_CAPTION_RECEIVED, ItemKind::Label, "Bytes received from port", 133, 212, 80, 8, kShown, 0},
    {IDC_STATIC, ItemKind::Picture, "", 0, 0, 304, 70, kShown, IDB_HEADER},
    {IDC_STATIC, ItemKind::Label, "Available ports", 31, 145, 48, 8, kShown, 0},
    {IDC_HELPBUTTON, ItemKind::PushButton, "Help", 242, 252, 55, 14, kHidden, 0},
    {IDC_MAKERLINK, ItemKind::Label, "Orvane - click for other products", 63, 271, 196, 8, kHidden, 0},
    {IDC_STATIC, ItemKind::Label, "Status", 134, 235, 22, 8, kShown, 0},
    {IDC_STATUS, ItemKind::Label, "Static", 177, 235, 116, 8, kShown, 0},
    {IDC_BYTESRECEIVED, ItemKind::Label, "Static", 218, 212, 75, 8, kShown, 0},
    {IDC_BYTESINFILE, ItemKind::Label, "Static", 218, 224, 75, 8, kShown, 0},
    {IDC_STATIC, ItemKind::Frame, "Serial port options", 128, 110, 170, 90, kShown, 0},
    {IDC_STATIC, ItemKind::Frame, "Statistics", 128, 201, 169, 48, kShown, 0},
    {IDC_STATIC, ItemKind::Picture, "", 12, 294, 93, 62, kHidden, IDB_PROMOTION},
    {IDC_HIDE, ItemKind::PushButton, "Hide", 243, 342, 50, 14, kHidden, 0},
    {IDC_READMORE, ItemKind::Label, "Read more about Quenrith", 113, 344, 123, 8, kHidden, 0},
};
// clang-format on

inline constexpr const ItemClass& ClassOf(ItemKind kind) {
    for (const ItemClass& c : kItemClasses)
        if (c.kind == kind) return c;
    return kItemClasses[0];
}

}  // namespace tarnwell::res
