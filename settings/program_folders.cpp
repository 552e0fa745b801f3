// What both platforms do with the folders: a discovered port's first set-up.
#include "program_folders.h"

#include "port_logger.h"
#include "port_roster.h"
#include "port_settings_store.h"

namespace tarnwell {

bool SetUpDiscoveredPort(PortLogger& logger, const DiscoveredPort& port,
                         const DiscoveryRoots& roots, const std::string& logFolder) {
    PrepareListedLogger(logger, port, roots);
    logger.SetLogFolder(logFolder);
    const bool stored = PortSettingsStore().Load(logger) == 1;
    if (logger.OutputFileName().empty())
        logger.SetOutputFileName(
            DefaultOutputFile(logFolder, port.fileStem.empty() ? port.name : port.fileStem));
    return stored;
}

}  // namespace tarnwell
