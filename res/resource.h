#pragma once
// Resource identifiers and the program's texts. The identifiers are macros
// because the resource compiler reads this file too; it skips the rest.

#define IDC_STATIC (-1)
#define IDD_DATALOGGER_DIALOG 102
#define IDR_MAINFRAME 128  // the icon
#define IDB_HEADER 132
#define IDB_PROMOTION 134

// Controls of the main window.
#define IDC_BAUDRATE 1005
#define IDC_DATABITS 1006
#define IDC_PARITY 1007
#define IDC_STOPBITS 1008
#define IDC_FLOWCONTROL 1009
#define IDC_FILENAME 1010
#define IDC_BROWSE 1011
#define IDC_APPEND 1015
#define IDC_PORTLIST 1018
#define IDC_STARTSTOP 1019
#define IDC_CAPTION_BAUD 1025
#define IDC_CAPTION_DATABITS 1026
#define IDC_CAPTION_PARITY 1027
#define IDC_CAPTION_STOPBITS 1028
#define IDC_CAPTION_FLOW 1029
#define IDC_CAPTION_RECEIVED 1031
#define IDC_CAPTION_INFILE 1032
#define IDC_HELPBUTTON 1033
#define IDC_MAKERLINK 1034
#define IDC_STATUS 1037
#define IDC_BYTESRECEIVED 1038
#define IDC_BYTESINFILE 1039
#define IDC_HIDE 1040
#define IDC_PRODUCTTITLE 1041
#define IDC_PRODUCTTEXT 1042
#define IDC_READMORE 1043
#define ID_HELP 57670
// Entries of our own in the window's system menu: the system keeps the low four
// bits of these, so they step by 16 and stay below its own (0xF000).
#define IDM_REOPENLOGS 0x0010

#ifndef RC_INVOKED
namespace tarnwell::res {

inline constexpr const char* kCaption = "Tarnwell RS232 DataLogger Ver. 1.0";
inline constexpr const char* kStartLogging = "Start logging";
inline constexpr const char* kStopLogging = "Stop logging";
// The row menu has the Start/Stop button's words, with the key that does the same.
inline constexpr const char* kStartStopKey = "Enter";
inline constexpr const char* kRowStarted = "[Started]";
inline constexpr const char* kRowStopped = "[Stopped]";
inline constexpr const char* kRowError = "[Error]";
// A listed port whose device is gone, and a logging one waiting for it.
inline constexpr const char* kRowAbsent = "[Absent]";
inline constexpr const char* kRowWaiting = "[Waiting]";
inline constexpr const char* kQuitQuestion =
    "Do you really want to quit? All logging tasks will be halted.";
inline constexpr const char* kQuitCaption = "Data Logger";
inline constexpr const char* kHelpFile = "data_logger.html";
inline constexpr const char* kReopenLogsItem = "Reopen log files";

// Hints, questions and hovers beyond the texts above: an empty port list, the
// console, a typed rate that is not in the list, flow control, a missing manual.
inline constexpr const char* kEmptyPortListHint =
    "No serial ports found.\n\nA device may be missing or you may lack the permission to "
    "use it (group dialout), or a virtual port is not registered yet.\n\nPress F1: the "
    "manual explains both under Permissions and Registering a virtual port.";
inline constexpr const char* kConsoleHover =
    "The system's console: the kernel and a login prompt may use this port. Starting it asks "
    "first.";
inline constexpr const char* kConsoleQuestion =
    "%1 is the system's console: the kernel writes its messages there and a login prompt may "
    "run on it. Logging it takes the port away from them.\n\nStart logging on %1 anyway?";
inline constexpr const char* kBaudRateInvalid =
    "\"%1\" is no baud rate: type the bits per second as a number (115200, 921600, ...) or "
    "choose one of the list; the port keeps its rate.";
// A rate the device's driver would not take: %1 the rate, %2 the driver's words.
inline constexpr const char* kBaudRateRefused =
    "The port does not run at %1 baud: %2. It keeps its rate.";
// Software flow control is the one choice that changes what reaches the log.
inline constexpr const char* kFlowControlHover =
    "Xon\\Xoff: the bytes 0x11 (XON) and 0x13 (XOFF) pause and resume the line;\n"
    "the port takes them out of the data, so they never reach the log.\n"
    "None and Hardware log every byte as it arrived.";
inline constexpr const char* kManualNotOpened =
    "The manual could not be shown: no program here is set up to open it.\n\nIt is the "
    "file\n%1\n\nOpen it in a web browser.";
inline constexpr const char* kManualMissing =
    "The manual was not found. It belongs beside the program, as\n%1";

}  // namespace tarnwell::res
#endif
