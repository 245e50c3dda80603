# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on the staged files of the .debs,
# before they are packed: Debian wants manual pages and the changelog
# compressed with gzip -9n, and a changelog entry for the package's version.
# A plain `cmake --install` never runs this and keeps the pages uncompressed.
# Each package is staged in a folder named after its component.

set(version ${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})

# -n leaves the name and time out of the gzip header, as Debian asks.
function(gzipInPlace file)
    execute_process(COMMAND gzip -9nf ${file} RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "gzip -9nf ${file} failed")
    endif()
endfunction()

# Compresses the manual pages staged under `stage` (the install prefix) and
# writes the package's changelog.Debian in `docDir` (relative to `stage`)
# with the one entry `changes`.
function(finishStage stage package docDir changes)
    file(GLOB manPages ${stage}/${CPACK_ZGLOS_MANDIR}/man*/*)
    foreach(page IN LISTS manPages)
        if(NOT page MATCHES "\\.gz$")
            gzipInPlace(${page})
        endif()
    endforeach()
    file(WRITE ${stage}/${docDir}/changelog.Debian
"${package} (${version}) unstable; urgency=medium

${changes}
 -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${CPACK_ZGLOS_BUILD_DATE}
")
    gzipInPlace(${stage}/${docDir}/changelog.Debian)
endfunction()

set(staged ${CPACK_TEMPORARY_DIRECTORY})
if(IS_DIRECTORY ${staged}/client)
    finishStage(${staged}/client${CPACK_PACKAGING_INSTALL_PREFIX} zglos ${CPACK_ZGLOS_DOCDIR}
"  * Build for one contest stage: submission server
    ${CPACK_ZGLOS_CHECKSUM_ENDPOINT_URL},
    report number ${CPACK_ZGLOS_SMS_NUMBER_INTERNATIONAL}.
")
endif()
if(IS_DIRECTORY ${staged}/server)
    finishStage(${staged}/server${CPACK_PACKAGING_INSTALL_PREFIX} zglos-serwer
                ${CPACK_ZGLOS_SERVER_DOCDIR}
"  * Build of the organizers' submission server.
")
endif()
