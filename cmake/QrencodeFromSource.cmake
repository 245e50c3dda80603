# libqrencode compiled into the standalone zglos from its source
# (ZGLOS_QRENCODE_SOURCE), as the static library that Debian does not ship.
# It gives the same symbols as the shared libqrencode4 of the same version,
# for the same smsreport code. Single-threaded: zglos encodes one symbol.

enable_language(C)
file(STRINGS "${ZGLOS_QRENCODE_SOURCE}/CMakeLists.txt" _qrencodeProject
     REGEX "^project\\(QRencode VERSION [0-9]+\\.[0-9]+\\.[0-9]+")
if(NOT _qrencodeProject MATCHES "VERSION ([0-9]+)\\.([0-9]+)\\.([0-9]+)")
    message(FATAL_ERROR "ZGLOS_QRENCODE_SOURCE \"${ZGLOS_QRENCODE_SOURCE}\" names no libqrencode "
                        "version in its CMakeLists.txt")
endif()
set(QRENCODE_VERSION "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}")

add_library(zglos_qrencode STATIC)
foreach(_file IN ITEMS qrencode.c qrinput.c bitstream.c qrspec.c rsecc.c split.c mask.c mqrspec.c
                       mmask.c)
    target_sources(zglos_qrencode PRIVATE ${ZGLOS_QRENCODE_SOURCE}/${_file})
endforeach()
target_compile_definitions(zglos_qrencode PRIVATE
    MAJOR_VERSION=${CMAKE_MATCH_1} MINOR_VERSION=${CMAKE_MATCH_2} MICRO_VERSION=${CMAKE_MATCH_3}
    VERSION="${QRENCODE_VERSION}" STATIC_IN_RELEASE=static HAVE_STRDUP=1)
# Its own code, kept as its authors wrote it: our warnings are not its.
target_compile_options(zglos_qrencode PRIVATE -w)
set_target_properties(zglos_qrencode PROPERTIES C_STANDARD 99 C_EXTENSIONS ON)

set(QRENCODE_INCLUDE_DIRS ${ZGLOS_QRENCODE_SOURCE})
set(QRENCODE_LINK_LIBRARIES zglos_qrencode)
