# Installation of zglos and its Debian package. Each contest stage gets its
# own package, built with that stage's settings (cmake/ContestSettings.cmake:
# server, report number, day of the contest question and the stage's name)
# compiled into the binary and written into the manual page and the package
# description, so that organizers and contestants can see which stage a
# package is for. Build one with scripts/package, or `cpack -G DEB` in a
# configured build directory.

include(GNUInstallDirs)

set(ZGLOS_PACKAGE_MAINTAINER "Organizatorzy konkursu <zglos@example.org>" CACHE STRING
    "Maintainer field of the .deb: the organizer who hands it out, as \"Name <email>\"")
set(ZGLOS_PACKAGE_RELEASE "1" CACHE STRING
    "Debian revision of the .deb (the part after the dash); raise it for every new build")

if(NOT ZGLOS_PACKAGE_MAINTAINER MATCHES "^[^<>,\n]*[^<>, \n] <[^<>@ \n]+@[^<>@ \n]+\\.[^<>@ \n]+>$")
    message(FATAL_ERROR
        "ZGLOS_PACKAGE_MAINTAINER is \"${ZGLOS_PACKAGE_MAINTAINER}\", but it must be a name and "
        "an e-mail address in angle brackets; for example \"Jan Kowalski <jan@example.org>\"")
endif()
if(NOT ZGLOS_PACKAGE_RELEASE MATCHES "^[0-9][0-9A-Za-z.+~]*$")
    message(FATAL_ERROR
        "ZGLOS_PACKAGE_RELEASE is \"${ZGLOS_PACKAGE_RELEASE}\", but it must start with a digit "
        "and hold only letters, digits and . + ~; for example 2")
endif()

# The manual page names this build's server, report number, the moment of
# the contest question and the stage.
configure_file(${PROJECT_SOURCE_DIR}/doc/zglos.1.in ${PROJECT_BINARY_DIR}/doc/zglos.1 @ONLY)

# scripts/package puts the standalone zglos (scripts/build-portable) into the
# package, so that it installs and runs on older Debian releases as well.
set(ZGLOS_PACKAGED_BINARY "" CACHE FILEPATH
    "The zglos binary to install and package in place of this build's own, if any")
if(ZGLOS_PACKAGED_BINARY)
    if(NOT EXISTS "${ZGLOS_PACKAGED_BINARY}")
        message(FATAL_ERROR "ZGLOS_PACKAGED_BINARY is \"${ZGLOS_PACKAGED_BINARY}\", "
                            "but there is no such file")
    endif()
    install(PROGRAMS ${ZGLOS_PACKAGED_BINARY} DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME zglos
            COMPONENT client)
else()
    install(TARGETS zglos RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
endif()
install(FILES ${PROJECT_BINARY_DIR}/doc/zglos.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT client)
install(FILES ${PROJECT_SOURCE_DIR}/doc/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT client)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zglos)
# One configure makes both packages, one per component: the contestant's
# (client, named zglos) and the server's (cmake/ServerPackaging.cmake).
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME zglos)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${ZGLOS_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ZGLOS_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# dpkg-shlibdeps finds the packages of the shared libraries the binary is
# linked with. It can't see libcurl, which is loaded only when a report is
# sent; the report needs libcurl.so.4 of the OpenSSL flavour (libcurl4), and
# has been tried from Debian 11's 7.74.0 on. libcrypto, loaded to check a
# receipt when the stage's key is built in, comes with libcurl4's libssl.
# ca-certificates is a dependency too, not just a recommendation: Debian's
# libcurl trusts only the roots that package provides, and without them every
# online report fails its certificate check, at the very end of a contest,
# for contestants who installed with dpkg -i or without recommended packages.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.74.0), ca-certificates")
# man-db opens the manual page, which a minimal system lacks.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "man-db")

set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "zgłaszanie sumy kontrolnej rozwiązania konkursowego SMS-em lub przez HTTPS")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"zglos sprawdza rozmiar pliku z rozwiązaniem (najwyżej 200000 bajtów),
wypisuje jego sumę kontrolną SHA-256 i kod QR z gotowym SMS-em na numer
zgłoszeń, a na życzenie wysyła sumę przez HTTPS na serwer zgłoszeń
i pokazuje odpowiedź serwera. Niczego nie zapisuje.

Ten pakiet jest zbudowany dla jednego etapu konkursu:
  serwer zgłoszeń: ${CHECKSUM_ENDPOINT_URL}
  numer do zgłoszeń SMS: ${SMS_NUMBER_INTERNATIONAL}
  etap: ${CONTEST_STAGE_NAME}
  pytanie o konkurs: od ${CONTEST_DEADLINE} 00:00:01 UTC
")

# Debian's finishing touches on the staged files, made only for the package:
# a compressed manual page and the changelog.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebianStaging.cmake)
# SOURCE_DATE_EPOCH, when set (scripts/package sets the last commit's), is
# the time string(TIMESTAMP) gives, so that the package is the same whenever
# it is built.
string(TIMESTAMP CPACK_ZGLOS_BUILD_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(CPACK_ZGLOS_CHECKSUM_ENDPOINT_URL ${CHECKSUM_ENDPOINT_URL})
set(CPACK_ZGLOS_SMS_NUMBER_INTERNATIONAL ${SMS_NUMBER_INTERNATIONAL})
set(CPACK_ZGLOS_MANDIR ${CMAKE_INSTALL_MANDIR})
set(CPACK_ZGLOS_DOCDIR ${CMAKE_INSTALL_DOCDIR})

# A component's package takes its description, summary line first, from its
# own variable: the common summary would head the server's package too.
set(CPACK_DEBIAN_CLIENT_DESCRIPTION
    "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)

if(ZGLOS_SERVER)
    include(${CMAKE_CURRENT_LIST_DIR}/ServerPackaging.cmake)
endif()
include(CPack)
