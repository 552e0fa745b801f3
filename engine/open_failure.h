#pragma once
// Why a port or a log file could not be opened, in terms every back end maps
// its own errors to, and the words a window shows for each. The status texts
// stay "Unable open port" and "Unable open file"; these add the cause where the
// system told one.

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
        return "The driver does not accept these line settings (a baud rate the device "
               "cannot run, or 1.5 stop bits with 8 data bits). Choose other settings.";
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

// Why a log file could not be opened for writing.
enum class FileFailure {
    None,          // opened, or nothing is known
    NoSuchFolder,  // a folder on the way to it does not exist
    AccessDenied,  // the user may not write it or create it there
    ReadOnly,      // the file system (or the medium) is read-only
    IsAFolder,     // the name is a folder's
    InUse,         // another logger writes it (in this program or another copy)
    ReservedName,  // Windows would open a device of that name instead
    ForeignLink,   // a link another user made, in a folder others may write
};

// A few words that follow "Unable open file: ", or null when none are known.
inline const char* FileFailureText(FileFailure f) {
    switch (f) {
        case FileFailure::NoSuchFolder:
            return "no such folder";
        case FileFailure::AccessDenied:
            return "permission denied";
        case FileFailure::ReadOnly:
            return "read-only file system";
        case FileFailure::IsAFolder:
            return "it is a folder";
        case FileFailure::InUse:
            return "in use by another logger";
        case FileFailure::ReservedName:
            return "the name is reserved for a device";
        case FileFailure::ForeignLink:
            return "it is a link another user made in a folder others may write";
        case FileFailure::None:
            break;
    }
    return nullptr;
}

// What the user can do about it, or null.
inline const char* FileFailureHint(FileFailure f) {
    switch (f) {
        case FileFailure::NoSuchFolder:
            return "The folder of this file does not exist. Create it, or choose a file in an "
                   "existing folder with \"...\".";
        case FileFailure::AccessDenied:
#ifdef _WIN32
            return "You may not write this file or create files in its folder. Choose a file "
                   "in a folder of your own, for example under Documents.";
#else
            return "You may not write this file or create files in its folder. Choose a file "
                   "in a folder of your own, for example under your home folder.";
#endif
        case FileFailure::ReadOnly:
            return "The drive or file system of this file takes no writes (a read-only mount, "
                   "a write-protected medium). Choose a file on another drive.";
        case FileFailure::IsAFolder:
            return "The name is that of a folder, not of a file. Add a file name after it.";
        case FileFailure::InUse:
            return "Another port already logs into this file, in this window or in another "
                   "copy of this program. Give each port a file of its own, or stop the other "
                   "one first.";
        case FileFailure::ReservedName:
            return "Windows keeps names such as CON, NUL, COM1 and LPT1 for devices, with any "
                   "extension. Choose another file name.";
        case FileFailure::ForeignLink:
            return "The name is a symbolic link that another user made in a folder where "
                   "everybody may create files: following it would write wherever that user "
                   "chose. Remove the link, or log into a folder of your own.";
        case FileFailure::None:
            break;
    }
    return nullptr;
}

}  // namespace tarnwell
