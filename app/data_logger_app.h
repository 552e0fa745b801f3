#pragma once
// DataLoggerApp: prepares the toolkit, runs the main window modally, ends the
// process when the window closes. One global instance.

namespace tarnwell {

class DataLoggerApp {
public:
    // Returns false in every case: there is no message loop after the window.
#ifdef _WIN32
    bool InitInstance();
#else
    bool InitInstance(int& argc, char** argv);
#endif
};

}  // namespace tarnwell
