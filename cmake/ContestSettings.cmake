# Build settings an organizer sets for one contest stage. The defaults are
# placeholders: the .example domain is reserved and reaches no real server.

set(CHECKSUM_ENDPOINT_URL "https://zglos.example/api/v1/checksum" CACHE STRING
    "HTTPS address that receives the checksum: https://host[:port]/api/v1/checksum")
set(SMS_NUMBER_INTERNATIONAL "+48000000000" CACHE STRING
    "Report number in international form: +, country code, national number")
set(SMS_NUMBER_NATIONAL "000000000" CACHE STRING
    "Report number in national form: nine digits")

# Host: a DNS name or IPv4 address, or an IPv6 address in brackets.
set(_host "([A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)(\\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*|\\[[0-9A-Fa-f:.]+\\]")
set(_port "(:[0-9]+)?")
if(NOT CHECKSUM_ENDPOINT_URL MATCHES "^https://(${_host})${_port}/api/v1/checksum$")
    message(FATAL_ERROR
        "CHECKSUM_ENDPOINT_URL is \"${CHECKSUM_ENDPOINT_URL}\", but it must be "
        "\"https://\", a host with an optional :port, and exactly \"/api/v1/checksum\", "
        "with no query; for example https://zglos.example/api/v1/checksum")
endif()
if(CHECKSUM_ENDPOINT_URL MATCHES ":([0-9]+)/api/v1/checksum$")
    if(CMAKE_MATCH_1 LESS 1 OR CMAKE_MATCH_1 GREATER 65535)
        message(FATAL_ERROR "CHECKSUM_ENDPOINT_URL has port ${CMAKE_MATCH_1}, outside 1 to 65535")
    endif()
endif()

if(NOT SMS_NUMBER_NATIONAL MATCHES "^[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]$")
    message(FATAL_ERROR
        "SMS_NUMBER_NATIONAL is \"${SMS_NUMBER_NATIONAL}\", but it must be nine digits, "
        "with no spaces; for example 600100200")
endif()
if(NOT SMS_NUMBER_INTERNATIONAL MATCHES "^\\+[1-9][0-9]*$")
    message(FATAL_ERROR
        "SMS_NUMBER_INTERNATIONAL is \"${SMS_NUMBER_INTERNATIONAL}\", but it must be \"+\", "
        "the country code and the national number, digits only; for example +48600100200")
endif()
if(NOT SMS_NUMBER_INTERNATIONAL MATCHES "^\\+[1-9][0-9]?[0-9]?${SMS_NUMBER_NATIONAL}$")
    message(FATAL_ERROR
        "SMS_NUMBER_INTERNATIONAL \"${SMS_NUMBER_INTERNATIONAL}\" must be a country code of "
        "one to three digits followed by SMS_NUMBER_NATIONAL \"${SMS_NUMBER_NATIONAL}\"")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/contest_settings.hpp.in
               ${CMAKE_BINARY_DIR}/generated/client/contest_settings.hpp @ONLY)
