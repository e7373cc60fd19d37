#!/usr/bin/env bash
# Installs every Debian package Ombrix needs to build, test and run.
# Idempotent and non-interactive; run as root (or through sudo).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  # clang builds the sanitizer pass and the fuzz targets; its sanitizer
  # runtimes, libFuzzer and builtins are only recommended by clang
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev
  libtbb-dev libfftw3-dev zlib1g-dev liblz4-dev libpugixml-dev nlohmann-json3-dev
  libtiff-dev libpng-dev libcurl4-openssl-dev libsecret-1-dev
  # the application: Qt 6.4 (core, widgets, D-Bus, charts); a font for the
  # offscreen platform of the view tests and screenshots; xdg-open, which
  # opens a folder when no file manager answers on D-Bus
  # (Qt Charts needs the OpenGL module's CMake files, which its package
  # does not pull in)
  qt6-base-dev qt6-charts-dev libqt6opengl6-dev fonts-dejavu-core xdg-utils
  # Qt's own texts (file dialogs, text-field menus, message-box buttons) in
  # German: qtbase_de.qm
  qt6-translations-l10n
  # the advisor's tests serve TLS with certificates they make themselves
  libssl-dev openssl
  gnome-keyring dbus ca-certificates
  # a German locale, so the tests see numbers written with a full stop where
  # the user's locale would write a comma
  locales
  # independent tools the tests check the project's files with
  ffmpeg fitsverify libtiff-tools libimage-exiftool-perl dcraw pngcheck
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  $SUDO sed -i 's/^# *\(de_DE\.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -q '^de_DE\.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  $SUDO locale-gen >/dev/null
fi
