// Where the window keeps "Settings.ini": beside the program for a portable
// copy (a build folder, an unpacked folder), in the per-user configuration
// folder for an installed one, whose folder belongs to the system.
#pragma once

#include <QString>

struct SettingsLocation {
    QString filePath;
    // The file's folder may not exist yet: the first write makes it.
    bool folderMadeOnWrite = false;

    // Beside the program when a Settings.ini is already there (its users keep
    // it), or when the copy is not installed and its folder can be written.
    // Otherwise "Settings.ini" in `perUserFolder`. An installed copy is never
    // given a file beside it, not even when the folder lets it write (root):
    // the installed files stay exactly what the package put there.
    static SettingsLocation choose(const QString &programFolder, const QString &perUserFolder);

    // The running program's: its own folder, and the per-user configuration
    // folder of its application name ($XDG_CONFIG_HOME/Corvenna on Linux,
    // %APPDATA%\Corvenna on Windows).
    static SettingsLocation forThisProgram();

    // An installed copy: on Linux a bin folder whose ../share holds the
    // program's desktop entry or its metainfo, as the install puts them
    // there; on Windows a folder with the installer's Uninstall.exe.
    static bool isInstalled(const QString &programFolder);
};
