// The rule for a secret key's file: kept to the service's user and group.

#include "server/base/keyfile.hpp"

#include <gtest/gtest.h>

namespace server
{
namespace
{

TEST(KeyFile, MayBeReadByNoGroupButTheService)
{
    // The expected texts below spell out 998 and 100, so a change here has to be made there too.
    constexpr gid_t service = 998, other = 100;
    struct Case {
        mode_t permissions;
        gid_t group;
        // Empty means the file is accepted. 0600 passes with a foreign group because that group
        // has no bits. 0640 passes or fails by whose group it is, and 0620 shows that write access
        // alone is enough to be reported. 0604 is reported although the group is the service's
        // own: the bits for others count by themselves.
        std::string exposure;
    } cases[] = {
        {0600, other, ""},
        {0400, other, ""},
        {0640, service, ""},
        {0660, service, ""},
        {0640, other,
         "może go czytać albo zmieniać grupa o numerze 100, inna niż grupa usługi (998) "
         "(uprawnienia 0640), a kto zna klucz, ten podpisze fałszywe zgłoszenie SMS; zostaw plik "
         "tylko usłudze, np. chmod 600"},
        {0620, other,
         "może go czytać albo zmieniać grupa o numerze 100, inna niż grupa usługi (998) "
         "(uprawnienia 0620), a kto zna klucz, ten podpisze fałszywe zgłoszenie SMS; zostaw plik "
         "tylko usłudze, np. chmod 600"},
        {0604, service,
         "może go czytać albo zmieniać każdy użytkownik tego komputera (uprawnienia 0604), a kto "
         "zna klucz, ten podpisze fałszywe zgłoszenie SMS; zostaw plik tylko usłudze, np. chmod "
         "600"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(describeKeyFileExposure(c.permissions, c.group, service,
                                          "podpisze fałszywe zgłoszenie SMS"),
                  c.exposure)
            << std::oct << c.permissions << " group " << std::dec << c.group;
}

} // namespace
} // namespace server
