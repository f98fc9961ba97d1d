# The fonts the app's tests draw with, and the fontconfig file that lists
# only them: what a page measures must not depend on the fonts installed on
# the machine. When the app ships or depends on other fonts, change the
# lists here (and their packages in scripts/packages.txt).
#
# Sets QRV_APP_TEST_FONTCONFIG, the FONTCONFIG_FILE for every test that
# draws text.

# Font files, copied into the build tree so no other file of their folders
# is seen.
set(QRV_APP_TEST_FONT_FILES
  # fonts-dejavu-core
  /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
  /usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
  /usr/share/fonts/truetype/dejavu/DejaVuSans-Oblique.ttf
  /usr/share/fonts/truetype/dejavu/DejaVuSans-BoldOblique.ttf
  /usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf
  /usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf
  # fonts-lohit-deva (Hindi as it is drawn)
  /usr/share/fonts/truetype/lohit-devanagari/Lohit-Devanagari.ttf)
# Families in order of preference for sans-serif text, and for monospace.
set(QRV_APP_TEST_SANS_FAMILIES "DejaVu Sans" "Lohit Devanagari")
set(QRV_APP_TEST_MONO_FAMILIES "DejaVu Sans Mono")

set(_qrv_fonts ${CMAKE_CURRENT_BINARY_DIR}/fonts)
file(REMOVE_RECURSE ${_qrv_fonts}/files)
foreach(font IN LISTS QRV_APP_TEST_FONT_FILES)
  if(NOT EXISTS ${font})
    message(FATAL_ERROR "The app's tests need the font ${font}: run scripts/install-deps")
  endif()
  file(COPY ${font} DESTINATION ${_qrv_fonts}/files)
endforeach()

function(_qrv_font_families out)
  set(lines "")
  foreach(family IN LISTS ARGN)
    string(APPEND lines "      <family>${family}</family>\n")
  endforeach()
  string(STRIP "${lines}" lines)
  set(${out} "      ${lines}" PARENT_SCOPE)
endfunction()
_qrv_font_families(QRV_TEST_SANS_PREFER ${QRV_APP_TEST_SANS_FAMILIES})
_qrv_font_families(QRV_TEST_MONO_PREFER ${QRV_APP_TEST_MONO_FAMILIES})
set(QRV_TEST_FONT_DIR ${_qrv_fonts}/files)
set(QRV_TEST_FONT_CACHE ${_qrv_fonts}/cache)
set(QRV_APP_TEST_FONTCONFIG ${_qrv_fonts}/fonts.conf)
configure_file(${CMAKE_CURRENT_LIST_DIR}/fonts.conf.in ${QRV_APP_TEST_FONTCONFIG} @ONLY)
