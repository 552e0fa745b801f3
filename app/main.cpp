#include "data_logger_app.h"

namespace {
tarnwell::DataLoggerApp theApp;
}

int main(int argc, char** argv) {
    theApp.InitInstance(argc, argv);
    return 0;
}
