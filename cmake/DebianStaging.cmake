# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on the staged files of the .deb,
# before they are packed: Debian wants manual pages and the changelog
# compressed with gzip -9n, and a changelog entry for the package's version.
# A plain `cmake --install` never runs this and keeps the page uncompressed.

set(stage ${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX})
set(docDir ${stage}/${CPACK_ZGLOS_DOCDIR})
set(version ${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})

# -n leaves the name and time out of the gzip header, as Debian asks.
function(gzipInPlace file)
    execute_process(COMMAND gzip -9nf ${file} RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "gzip -9nf ${file} failed")
    endif()
endfunction()

file(GLOB manPages ${stage}/${CPACK_ZGLOS_MANDIR}/man*/*)
foreach(page IN LISTS manPages)
    if(NOT page MATCHES "\\.gz$")
        gzipInPlace(${page})
    endif()
endforeach()

file(WRITE ${docDir}/changelog.Debian
"${CPACK_PACKAGE_NAME} (${version}) unstable; urgency=medium

  * Build for one contest stage: submission server
    ${CPACK_ZGLOS_CHECKSUM_ENDPOINT_URL},
    report number ${CPACK_ZGLOS_SMS_NUMBER_INTERNATIONAL}.

 -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${CPACK_ZGLOS_BUILD_DATE}
")
gzipInPlace(${docDir}/changelog.Debian)
