#pragma once
// Resource identifiers and the program's texts.

namespace tarnwell::res {

// Dialog template, artwork.
inline constexpr int IDD_DATALOGGER_DIALOG = 102;
inline constexpr int IDR_MAINFRAME = 128;  // the icon
inline constexpr int IDB_HEADER = 132;
inline constexpr int IDB_PROMOTION = 134;

// Controls of the main window.
inline constexpr int IDC_BAUDRATE = 1005;
inline constexpr int IDC_DATABITS = 1006;
inline constexpr int IDC_PARITY = 1007;
inline constexpr int IDC_STOPBITS = 1008;
inline constexpr int IDC_FLOWCONTROL = 1009;
inline constexpr int IDC_FILENAME = 1010;
inline constexpr int IDC_BROWSE = 1011;
inline constexpr int IDC_APPEND = 1015;
inline constexpr int IDC_PORTLIST = 1018;
inline constexpr int IDC_STARTSTOP = 1019;
inline constexpr int IDC_CAPTION_BAUD = 1025;
inline constexpr int IDC_CAPTION_DATABITS = 1026;
inline constexpr int IDC_CAPTION_PARITY = 1027;
inline constexpr int IDC_CAPTION_STOPBITS = 1028;
inline constexpr int IDC_CAPTION_FLOW = 1029;
inline constexpr int IDC_CAPTION_RECEIVED = 1031;
inline constexpr int IDC_CAPTION_INFILE = 1032;
inline constexpr int IDC_HELPBUTTON = 1033;
inline constexpr int IDC_MAKERLINK = 1034;
inline constexpr int IDC_STATUS = 1037;
inline constexpr int IDC_BYTESRECEIVED = 1038;
inline constexpr int IDC_BYTESINFILE = 1039;
inline constexpr int IDC_HIDE = 1040;
inline constexpr int IDC_PRODUCTTITLE = 1041;
inline constexpr int IDC_PRODUCTTEXT = 1042;
inline constexpr int IDC_READMORE = 1043;
inline constexpr int ID_HELP = 57670;

inline constexpr const char* kCaption = "Tarnwell RS232 DataLogger Ver. 1.0";
inline constexpr const char* kStartLogging = "Start logging";
inline constexpr const char* kStopLogging = "Stop logging";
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
inline constexpr const char* kTextFilesFilter = "Text Files (*.txt)";
inline constexpr const char* kAllFilesFilter = "All Files (*)";

// Texts of our own, where the window helps a user the original left alone.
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
    "\"%1\" is not a baud rate of the list. Type or choose one of its entries, from 100 to "
    "256000; the port keeps its rate.";

}  // namespace tarnwell::res
