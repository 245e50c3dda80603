/*
 * Judges a key file by its permission bits and group alone, leaving the reading of them to the
 * caller.
 */
#include "server/base/keyfile.hpp"

#include <sys/stat.h>

#include <cstdio>

namespace server
{

namespace
{

std::string octalPermissions(mode_t permissions)
{
    char text[8];
    // The mask leaves at most four octal digits, so the text fits: 0640 prints as "0640".
    std::snprintf(text, sizeof text, "%04o", unsigned(permissions & 07777));
    return text;
}

} // namespace

std::string describeKeyFileExposure(mode_t permissions, gid_t fileGroup, gid_t serviceGroup,
                                    std::string_view misuse)
{
    std::string consequence = " (uprawnienia " + octalPermissions(permissions) +
                              "), a kto zna klucz, ten " + std::string(misuse) +
                              "; zostaw plik tylko usłudze, np. chmod 600";
    if ((permissions & (S_IROTH | S_IWOTH)) != 0)
        return "może go czytać albo zmieniać każdy użytkownik tego komputera" + consequence;
    // Mode 0640 passes when the file's group is the service's and is refused for another group;
    // execute bits don't matter.
    if ((permissions & (S_IRGRP | S_IWGRP)) != 0 && fileGroup != serviceGroup)
        return "może go czytać albo zmieniać grupa o numerze " + std::to_string(fileGroup) +
               ", inna niż grupa usługi (" + std::to_string(serviceGroup) + ")" + consequence;
    return {};
}

} // namespace server
