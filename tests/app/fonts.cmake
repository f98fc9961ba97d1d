# The fonts the app's tests draw with, and the fontconfig files that list
# only them: what a page measures must not depend on the fonts installed on
# the machine. When the app ships or depends on other fonts, change the
# lists here (and their packages in scripts/packages.txt).
#
# Two sets, each a fontconfig file that reads no system or user
# configuration:
#   QRV_APP_TEST_FONTCONFIG       the fonts the package depends on (the app's
#                                 own typeface, app/app_font.cpp) and no other
#   QRV_APP_TEST_WIDE_FONTCONFIG  those and a wider set a desktop may have,
#                                 whose sans-serif is another family: the app
#                                 must still draw, and fit, in its own

# fonts-noto-core, fonts-noto-cjk: what the package depends on.
set(QRV_APP_TEST_SHIPPED_FONT_FILES
  /usr/share/fonts/truetype/noto/NotoSans-Regular.ttf
  /usr/share/fonts/truetype/noto/NotoSans-Bold.ttf
  /usr/share/fonts/truetype/noto/NotoSans-Italic.ttf
  /usr/share/fonts/truetype/noto/NotoSans-BoldItalic.ttf
  /usr/share/fonts/truetype/noto/NotoSansArabic-Regular.ttf
  /usr/share/fonts/truetype/noto/NotoSansArabic-Bold.ttf
  /usr/share/fonts/truetype/noto/NotoSansDevanagari-Regular.ttf
  /usr/share/fonts/truetype/noto/NotoSansDevanagari-Bold.ttf
  /usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc
  /usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc)
set(QRV_APP_TEST_SHIPPED_SANS "Noto Sans" "Noto Sans Arabic" "Noto Sans Devanagari"
  "Noto Sans CJK SC")
set(QRV_APP_TEST_SHIPPED_MONO "Noto Sans Mono CJK SC")

# fonts-dejavu-core, fonts-lohit-deva: a desktop whose sans-serif is DejaVu,
# with another Devanagari font.
set(QRV_APP_TEST_WIDE_FONT_FILES
  /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
  /usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
  /usr/share/fonts/truetype/dejavu/DejaVuSans-Oblique.ttf
  /usr/share/fonts/truetype/dejavu/DejaVuSans-BoldOblique.ttf
  /usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf
  /usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf
  /usr/share/fonts/truetype/lohit-devanagari/Lohit-Devanagari.ttf)
set(QRV_APP_TEST_WIDE_SANS "DejaVu Sans" "Lohit Devanagari")
set(QRV_APP_TEST_WIDE_MONO "DejaVu Sans Mono")

function(_qrv_font_families out)
  set(lines "")
  foreach(family IN LISTS ARGN)
    string(APPEND lines "      <family>${family}</family>\n")
  endforeach()
  string(STRIP "${lines}" lines)
  set(${out} "      ${lines}" PARENT_SCOPE)
endfunction()

# One folder per set with links to its files only (the CJK collections are
# large), and its fontconfig file; `out` names that file.
function(_qrv_font_set out name files sans mono)
  set(folder ${CMAKE_CURRENT_BINARY_DIR}/fonts/${name})
  file(REMOVE_RECURSE ${folder}/files)
  file(MAKE_DIRECTORY ${folder}/files)
  foreach(font IN LISTS files)
    if(NOT EXISTS ${font})
      message(FATAL_ERROR "The app's tests need the font ${font}: run scripts/install-deps")
    endif()
    get_filename_component(file ${font} NAME)
    file(CREATE_LINK ${font} ${folder}/files/${file} SYMBOLIC)
  endforeach()
  _qrv_font_families(QRV_TEST_SANS_PREFER ${sans})
  _qrv_font_families(QRV_TEST_MONO_PREFER ${mono})
  set(QRV_TEST_FONT_DIR ${folder}/files)
  set(QRV_TEST_FONT_CACHE ${folder}/cache)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/fonts.conf.in ${folder}/fonts.conf @ONLY)
  set(${out} ${folder}/fonts.conf PARENT_SCOPE)
endfunction()

# Every family the measuring tests may see (test_fonts.hpp), of either set;
# each also stands for its relatives of the same file ("Noto Sans" for
# "Noto Sans CJK JP", whose collection holds every CJK family).
set(QRV_APP_TEST_FONT_FAMILIES ${QRV_APP_TEST_SHIPPED_SANS} ${QRV_APP_TEST_SHIPPED_MONO}
  ${QRV_APP_TEST_WIDE_SANS} ${QRV_APP_TEST_WIDE_MONO})

_qrv_font_set(QRV_APP_TEST_FONTCONFIG shipped "${QRV_APP_TEST_SHIPPED_FONT_FILES}"
  "${QRV_APP_TEST_SHIPPED_SANS}" "${QRV_APP_TEST_SHIPPED_MONO}")
# The wider set's own fonts come first: its sans-serif is not the app's.
_qrv_font_set(QRV_APP_TEST_WIDE_FONTCONFIG wide
  "${QRV_APP_TEST_WIDE_FONT_FILES};${QRV_APP_TEST_SHIPPED_FONT_FILES}"
  "${QRV_APP_TEST_WIDE_SANS};${QRV_APP_TEST_SHIPPED_SANS}"
  "${QRV_APP_TEST_WIDE_MONO};${QRV_APP_TEST_SHIPPED_MONO}")
