# Build settings an organizer sets for one contest stage. The defaults are
# placeholders: the .example domain is reserved and reaches no real server.

set(CHECKSUM_ENDPOINT_URL "https://zglos.example/api/v1/checksum" CACHE STRING
    "HTTPS address that receives the checksum: https://host[:port]/api/v1/checksum")
set(SMS_NUMBER_INTERNATIONAL "+48000000000" CACHE STRING
    "Report number in international form: +, country code, national number")
set(SMS_NUMBER_NATIONAL "000000000" CACHE STRING
    "Report number in national form: nine digits")
set(CONTEST_DEADLINE "28.03.2022" CACHE STRING
    "The day DD.MM.YYYY from whose start, 00:00:01 UTC, every run asks the contest question: the day after the stage")
set(CONTEST_STAGE_NAME "II etap 16. KVZ" CACHE STRING
    "The stage named in the contest question: the words between \"na \" and \". Czy\"")
set(RECEIPT_PUBLIC_KEY "" CACHE STRING
    "The stage's receipt public key, as zglos-serwer public-key prints it: the PEM text or the path of a file that holds it; empty for a program that checks no receipt")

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


# A host that fits the pattern above can still never be reached: a bracketed
# literal that is no IPv6 address, digits and dots that are no IPv4 address,
# or a name longer than DNS allows.
string(REGEX REPLACE "^https://(.*)/api/v1/checksum$" "\\1" _authority "${CHECKSUM_ENDPOINT_URL}")
string(REGEX REPLACE ":[0-9]+$" "" _hostOnly "${_authority}")

# Whether `address` is an IPv4 address in dotted decimal: four numbers of 0
# to 255 without leading zeros (libcurl would read those as octal).
function(_is_ipv4 address result)
    set(${result} FALSE PARENT_SCOPE)
    set(_octet "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]|[0-9])")
    if(address MATCHES "^${_octet}\\.${_octet}\\.${_octet}\\.${_octet}$")
        set(${result} TRUE PARENT_SCOPE)
    endif()
endfunction()

# Whether `address` is an IPv6 address: eight groups of one to four hex
# digits, or fewer with one "::" standing for the missing zero groups; the
# last two groups may be written as an IPv4 address.
function(_is_ipv6 address result)
    set(${result} FALSE PARENT_SCOPE)
    set(_groups 8)
    if(address MATCHES "^(.*:)([0-9]+\\.[0-9.]*)$")
        _is_ipv4("${CMAKE_MATCH_2}" _tailIsIpv4)
        if(NOT _tailIsIpv4)
            return()
        endif()
        set(address "${CMAKE_MATCH_1}0:0")
    endif()
    string(FIND "${address}" "::" _gap)
    if(_gap GREATER_EQUAL 0)
        string(SUBSTRING "${address}" 0 ${_gap} _before)
        math(EXPR _afterStart "${_gap} + 2")
        string(SUBSTRING "${address}" ${_afterStart} -1 _after)
        set(_count 0)
        foreach(_side IN ITEMS "${_before}" "${_after}")
            if(_side STREQUAL "")
                continue()
            endif()
            if(NOT _side MATCHES "^[0-9A-Fa-f]([0-9A-Fa-f]?[0-9A-Fa-f]?[0-9A-Fa-f]?)(:[0-9A-Fa-f][0-9A-Fa-f]?[0-9A-Fa-f]?[0-9A-Fa-f]?)*$")
                return()
            endif()
            string(REGEX MATCHALL ":" _colons "${_side}")
            list(LENGTH _colons _colonCount)
            math(EXPR _count "${_count} + ${_colonCount} + 1")
        endforeach()
        if(_count LESS 8)
            set(${result} TRUE PARENT_SCOPE)
        endif()
    elseif(address MATCHES "^[0-9A-Fa-f][0-9A-Fa-f]?[0-9A-Fa-f]?[0-9A-Fa-f]?(:[0-9A-Fa-f][0-9A-Fa-f]?[0-9A-Fa-f]?[0-9A-Fa-f]?)(:[0-9A-Fa-f][0-9A-Fa-f]?[0-9A-Fa-f]?[0-9A-Fa-f]?)(:[0-9A-Fa-f][0-9A-Fa-f]?[0-9A-Fa-f]?[0-9A-Fa-f]?)(:[0-9A-Fa-f][0-9A-Fa-f]?[0-9A-Fa-f]?[0-9A-Fa-f]?)(:[0-9A-Fa-f][0-9A-Fa-f]?[0-9A-Fa-f]?[0-9A-Fa-f]?)(:[0-9A-Fa-f][0-9A-Fa-f]?[0-9A-Fa-f]?[0-9A-Fa-f]?)(:[0-9A-Fa-f][0-9A-Fa-f]?[0-9A-Fa-f]?[0-9A-Fa-f]?)$")
        set(${result} TRUE PARENT_SCOPE)
    endif()
endfunction()

if(_hostOnly MATCHES "^\\[(.*)\\]$")
    _is_ipv6("${CMAKE_MATCH_1}" _valid)
    if(NOT _valid)
        message(FATAL_ERROR
            "CHECKSUM_ENDPOINT_URL has the host ${_hostOnly}, but a host in brackets must be "
            "an IPv6 address; for example https://[2001:db8::1]/api/v1/checksum")
    endif()
elseif(_hostOnly MATCHES "^[0-9.]+$" AND _hostOnly MATCHES "\\.")
    _is_ipv4("${_hostOnly}" _valid)
    if(NOT _valid)
        message(FATAL_ERROR
            "CHECKSUM_ENDPOINT_URL has the host ${_hostOnly}, but a host of digits and dots "
            "must be an IPv4 address, four numbers of 0 to 255 without leading zeros; "
            "for example https://192.0.2.10/api/v1/checksum")
    endif()
else()
    string(LENGTH "${_hostOnly}" _hostLength)
    if(_hostLength GREATER 253)
        message(FATAL_ERROR
            "CHECKSUM_ENDPOINT_URL has a host name of ${_hostLength} characters, but DNS "
            "allows at most 253")
    endif()
    string(REPLACE "." ";" _labels "${_hostOnly}")
    foreach(_label IN LISTS _labels)
        string(LENGTH "${_label}" _labelLength)
        if(_labelLength GREATER 63)
            message(FATAL_ERROR
                "CHECKSUM_ENDPOINT_URL has a host name part of ${_labelLength} characters "
                "(\"${_label}\"), but DNS allows at most 63 between two dots")
        endif()
    endforeach()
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

# The day of the contest question: an existing day written DD.MM.YYYY. The
# program reads it as 00:00:00 UTC of that day and asks from the next second
# on (client/deadline).
if(NOT CONTEST_DEADLINE MATCHES "^([0-9][0-9])\\.([0-9][0-9])\\.([0-9][0-9][0-9][0-9])$")
    message(FATAL_ERROR
        "CONTEST_DEADLINE is \"${CONTEST_DEADLINE}\", but it must be the day from whose "
        "start (00:00:01 UTC) every run asks the contest question, as DD.MM.YYYY; for "
        "example 28.03.2022")
endif()
math(EXPR _day "${CMAKE_MATCH_1}")
math(EXPR _month "${CMAKE_MATCH_2}")
math(EXPR _year "${CMAKE_MATCH_3}")
set(_monthDays 0 31 28 31 30 31 30 31 31 30 31 30 31)
if(_month GREATER_EQUAL 1 AND _month LESS_EQUAL 12)
    list(GET _monthDays ${_month} _lastDay)
    math(EXPR _by4 "${_year} % 4")
    math(EXPR _by100 "${_year} % 100")
    math(EXPR _by400 "${_year} % 400")
    if(_month EQUAL 2 AND _by4 EQUAL 0 AND (NOT _by100 EQUAL 0 OR _by400 EQUAL 0))
        set(_lastDay 29)
    endif()
endif()
if(_month LESS 1 OR _month GREATER 12 OR _day LESS 1 OR _day GREATER _lastDay)
    message(FATAL_ERROR
        "CONTEST_DEADLINE is \"${CONTEST_DEADLINE}\", a day that does not exist; it must be "
        "a day as DD.MM.YYYY, for example 28.03.2022")
endif()

# The stage's name goes into the contest question, a C++ string and the
# manual page: printable text without quotes or backslashes.
string(LENGTH "${CONTEST_STAGE_NAME}" _stageLength)
set(_controls "")
foreach(_code RANGE 1 31)
    string(ASCII ${_code} _control)
    string(APPEND _controls "${_control}")
endforeach()
string(ASCII 127 _delete)
string(APPEND _controls "${_delete}")
if(CONTEST_STAGE_NAME MATCHES "^[ ]|[ ]$|[\"\\\\${_controls}]" OR _stageLength EQUAL 0
   OR _stageLength GREATER 100)
    message(FATAL_ERROR
        "CONTEST_STAGE_NAME is \"${CONTEST_STAGE_NAME}\", but it must be the stage's name "
        "as the contest question shows it after \"na \", 1 to 100 bytes of text without "
        "quotes, backslashes or control characters and with no space at either end; "
        "for example \"II etap 16. KVZ\"")
endif()

# The receipt key: a PEM block of an Ed25519 public key, given as text or in
# a file (a relative path from the folder CMake was started in). Any text
# around the block, such as the fingerprint lines zglos-serwer public-key
# prints after it, is left out. An Ed25519 SubjectPublicKeyInfo is 44 bytes,
# 12 fixed ones and the 32 of the key: in base64 the fixed
# "MCowBQYDK2VwAyEA" and 44 characters whose last is "=".
set(RECEIPT_PUBLIC_KEY_PEM "")
if(NOT RECEIPT_PUBLIC_KEY STREQUAL "")
    set(_keyText "${RECEIPT_PUBLIC_KEY}")
    if(NOT _keyText MATCHES "-----BEGIN")
        set(_startFolder "$ENV{PWD}")
        if(_startFolder STREQUAL "")
            set(_startFolder "${CMAKE_BINARY_DIR}")
        endif()
        get_filename_component(_keyFile "${RECEIPT_PUBLIC_KEY}" ABSOLUTE BASE_DIR "${_startFolder}")
        if(NOT EXISTS "${_keyFile}" OR IS_DIRECTORY "${_keyFile}")
            message(FATAL_ERROR
                "RECEIPT_PUBLIC_KEY to „${RECEIPT_PUBLIC_KEY}”, ale nie ma takiego pliku "
                "(${_keyFile}). Podaj klucz publiczny etapu w postaci PEM albo ścieżkę pliku "
                "z tym, co wypisuje zglos-serwer public-key --receipt-key PLIK")
        endif()
        file(READ "${_keyFile}" _keyText LIMIT 65536)
        # A key file changed later must reach the program too.
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_keyFile}")
    endif()
    set(_keyBody "")
    if(_keyText MATCHES "-----BEGIN PUBLIC KEY-----([A-Za-z0-9+/=\r\n\t ]*)-----END PUBLIC KEY-----")
        string(REGEX REPLACE "[\r\n\t ]" "" _keyBody "${CMAKE_MATCH_1}")
    endif()
    string(LENGTH "${_keyBody}" _keyBodyLength)
    if(NOT _keyBodyLength EQUAL 60 OR NOT _keyBody MATCHES "^MCowBQYDK2VwAyEA[A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$")
        message(FATAL_ERROR
            "RECEIPT_PUBLIC_KEY nie zawiera klucza publicznego Ed25519 w postaci PEM (bloku "
            "od „-----BEGIN PUBLIC KEY-----” do „-----END PUBLIC KEY-----”). Podaj tekst "
            "albo ścieżkę pliku z tym, co wypisuje zglos-serwer public-key --receipt-key PLIK")
    endif()
    set(RECEIPT_PUBLIC_KEY_PEM
        "-----BEGIN PUBLIC KEY-----\\n${_keyBody}\\n-----END PUBLIC KEY-----\\n")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/contest_settings.hpp.in
               ${CMAKE_BINARY_DIR}/generated/client/contest_settings.hpp @ONLY)
