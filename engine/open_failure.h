#pragma once
// Why a port could not be opened, in terms every back end maps its own errors
// to, and the words a window shows for each. The status text stays "Unable open
// port"; these add the cause where the system told one.

namespace tarnwell {

enum class OpenFailure {
    None,             // opened, or nothing is known
    AccessDenied,     // the user may not open the device
    InUse,            // another program holds it
    NoSuchDevice,     // no device behind the name
    NotASerialPort,   // the name is not a terminal device
    SettingsRefused,  // the driver refused the line settings
};

// A few words that follow "Unable open port: ", or null when none are known.
inline const char* OpenFailureText(OpenFailure f) {
    switch (f) {
        case OpenFailure::AccessDenied:
            return "permission denied";
        case OpenFailure::InUse:
            return "in use by another program";
        case OpenFailure::NoSuchDevice:
            return "no such device";
        case OpenFailure::NotASerialPort:
            return "not a serial port";
        case OpenFailure::SettingsRefused:
            return "line settings refused";
        case OpenFailure::None:
            break;
    }
    return nullptr;
}

// What the user can do about it, or null.
inline const char* OpenFailureHint(OpenFailure f) {
    if (f == OpenFailure::SettingsRefused)
        return "The driver does not accept this combination of line settings (for example "
               "1,5 stop bits with 8 data bits). Choose other settings.";
#ifdef _WIN32
    // In the words of the Windows build: no groups to join, COM numbers to check.
    switch (f) {
        case OpenFailure::AccessDenied:
        case OpenFailure::InUse:
            return "Another program holds the port open (a terminal program, a vendor's tool, "
                   "another copy of this program). Close it, then start again.";
        case OpenFailure::NoSuchDevice:
        case OpenFailure::NotASerialPort:
            return "Nothing answers to this COM number: check the cable or the adapter, and the "
                   "port's number in the Device Manager under Ports (COM & LPT).";
        case OpenFailure::SettingsRefused:
        case OpenFailure::None:
            break;
    }
    return nullptr;
#else
    switch (f) {
        case OpenFailure::AccessDenied:
            return "You may not open this device. Serial devices usually belong to the group "
                   "dialout: add yourself with sudo usermod -aG dialout \"$USER\" and log in "
                   "again. The manual (F1) explains it under Permissions.";
        case OpenFailure::InUse:
            return "Another program holds the port open (a terminal program, ModemManager, "
                   "another copy of this program). Close it, then start again.";
        case OpenFailure::NoSuchDevice:
            return "Nothing answers to this name: check the cable or the adapter, or the path "
                   "of a registered virtual port.";
        case OpenFailure::NotASerialPort:
            return "The name does not lead to a serial device. The manual (F1) explains how to "
                   "register a virtual port.";
        case OpenFailure::SettingsRefused:
        case OpenFailure::None:
            break;
    }
    return nullptr;
#endif
}

}  // namespace tarnwell
