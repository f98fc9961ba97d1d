#!/bin/sh
# Renders every page of the main window, light and dark, to PNG files for
# review, with the fonts the tests draw with (tests/app/fonts.cmake).
# Usage: tests/app/render-pages.sh [build folder] [output folder]
set -eu
# Absolute: fontconfig reads a relative FONTCONFIG_FILE from its own folder.
build=$(cd "${1:-build/dev}" && pwd)
out=${2:-$build/app-pages}
runtime=$(mktemp -d)
trap 'rm -rf "$runtime"' EXIT
FONTCONFIG_FILE=$build/tests/app/fonts/shipped/fonts.conf \
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0} QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$runtime "$build/tests/app/render_app_pages" "$out"
