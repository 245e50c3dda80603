# Installation of zglos-serwer and its Debian package, the CPack component
# "server" beside the contestant's "client" (cmake/Packaging.cmake). Unlike
# zglos it carries no stage's settings: one package serves every stage.
# Its files are left out of a plain `cmake --install`, which installs the
# contestant's program as before; `cmake --install --component server` or
# CPack install them. Build the package with scripts/package-server, or
# `cpack -G DEB` in a configured build directory with both programs built.

set(serverDist ${PROJECT_SOURCE_DIR}/server/dist)
configure_file(${PROJECT_SOURCE_DIR}/doc/zglos-serwer.8.in ${PROJECT_BINARY_DIR}/doc/zglos-serwer.8
               @ONLY)

install(TARGETS zglos-serwer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT server EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_BINARY_DIR}/doc/zglos-serwer.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
        COMPONENT server EXCLUDE_FROM_ALL)
set(CPACK_ZGLOS_SERVER_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/zglos-serwer)
install(FILES ${PROJECT_SOURCE_DIR}/doc/copyright-serwer
        DESTINATION ${CPACK_ZGLOS_SERVER_DOCDIR} RENAME copyright
        COMPONENT server EXCLUDE_FROM_ALL)
# What the organizers read on the server and publish for a stage, kept
# whole (not compressed) so that they can be copied out as they are: the
# runbook, the phone's page, the receipts' formats, the contestants' page,
# the appeal page and the checker that goes with the formats.
set(serverDocs doc/organizatorzy.md doc/sms-z-telefonu.md doc/potwierdzenia.md
    doc/zglos-dla-uczestnikow.md doc/zglos-sprawdz.py)
if(EXISTS ${PROJECT_SOURCE_DIR}/doc/odwolanie.md)
    list(APPEND serverDocs doc/odwolanie.md)
endif()
list(TRANSFORM serverDocs PREPEND ${PROJECT_SOURCE_DIR}/)
install(FILES ${serverDocs} DESTINATION ${CPACK_ZGLOS_SERVER_DOCDIR}
        COMPONENT server EXCLUDE_FROM_ALL)
# A Prometheus scrape configuration and alert rules, to copy and adapt.
install(FILES ${PROJECT_SOURCE_DIR}/doc/prometheus/prometheus.yml
        ${PROJECT_SOURCE_DIR}/doc/prometheus/zglos-serwer-alerts.yml
        DESTINATION ${CPACK_ZGLOS_SERVER_DOCDIR}/examples
        COMPONENT server EXCLUDE_FROM_ALL)
install(PROGRAMS ${serverDist}/certbot-deploy-hook DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/zglos-serwer
        COMPONENT server EXCLUDE_FROM_ALL)
# Debian 12 looks for packaged units and defaults in these fixed places.
install(FILES ${serverDist}/zglos-serwer.service DESTINATION /lib/systemd/system
        COMPONENT server EXCLUDE_FROM_ALL)
install(FILES ${serverDist}/zglos-serwer.default DESTINATION /etc/default RENAME zglos-serwer
        COMPONENT server EXCLUDE_FROM_ALL)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME zglos-serwer)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
# dpkg-shlibdeps names the libraries' packages (OpenSSL, SQLite, the C++
# runtime); adduser makes the service's user, procps gives the unit's
# /bin/kill for a reload, tzdata the zones import-sms reads.
set(CPACK_DEBIAN_SERVER_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser, procps, tzdata")
# man-db opens the manual page, which a minimal server lacks.
set(CPACK_DEBIAN_SERVER_PACKAGE_RECOMMENDS "man-db")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${serverDist}/conffiles ${serverDist}/postinst ${serverDist}/prerm ${serverDist}/postrm)
set(CPACK_DEBIAN_SERVER_DESCRIPTION
"serwer zgłoszeń sum kontrolnych konkursu programistycznego
zglos-serwer przyjmuje przez HTTPS sumy kontrolne, które wysyła program
uczestnika zglos, i zapisuje każde zgłoszenie w bazie SQLite, zanim na nie
odpowie. Po etapie wypisuje zgłoszenia jako CSV, wczytuje zgłoszenia SMS
i mówi, które rozwiązania zgłoszono w terminie.

Pakiet zawiera usługę systemd zglos-serwer, działającą na własnym
użytkowniku systemowym, z bazą w /var/lib/zglos-serwer.
")
