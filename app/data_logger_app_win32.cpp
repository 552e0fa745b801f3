// The Windows program: the common controls, then the main window's modal run,
// which is the program's only message loop. The end of the Windows session is
// handled by the window itself (it saves and stops every port, as "Yes" to the
// quit question does).
#include "data_logger_dialog_win32.h"
// After the window's header, which orders the system headers.
#include "data_logger_app.h"

namespace tarnwell {

bool DataLoggerApp::InitInstance() {
    // The port list is a list view: its class must exist before the window.
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_LISTVIEW_CLASSES | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
    DataLoggerDialog dialog;
    dialog.DoModal();
    return false;
}

}  // namespace tarnwell

namespace {
tarnwell::DataLoggerApp theApp;
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    theApp.InitInstance();
    return 0;
}
