# Shared by scripts/run and scripts/test: installs the Debian packages that
# are missing (only those), as root or through sudo.
install_missing() {
    local missing=()
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "Installing: ${missing[*]}"
    $sudo apt-get update -qq
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
}

BUILD_PACKAGES=(cmake make g++ qt6-base-dev qt6-serialport-dev fonts-dejavu-core gcc-avr avr-libc binutils-avr)
# The package checks of the suite: dpkg-shlibdeps for the .deb's Depends, the
# validators of the desktop entry, metainfo and manual pages, the MIME database.
PACKAGE_CHECK_PACKAGES=(dpkg-dev binutils desktop-file-utils appstream man-db groff-base shared-mime-info)
# The Windows build (scripts/windows): MinGW-w64 with the posix thread model,
# Qt's host tools (moc, rcc, uic) for the cross build, Wine for its tests,
# NSIS for the installer.
WINDOWS_PACKAGES=(cmake ninja-build qt6-base-dev qt6-base-dev-tools g++-mingw-w64-x86-64-posix mingw-w64-tools
    binutils-mingw-w64-x86-64 wine wine64 nsis xvfb openbox xdotool imagemagick)
