// Whether a file holding a secret key is kept to the service: the one rule
// every key the server reads by itself (the SMS webhook's shared key, the
// receipt private key) is held to, with one wording.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace server
{

// Why a key file with these permission bits and group is not kept to the
// service, whose group is `serviceGroup`; empty when it is. `misuse` says
// what whoever knows the key could do ("podpisze fałszywe zgłoszenie SMS").
// Such forgeries could not be told from genuine ones in an appeal, so the
// server refuses the key rather than warn in a journal nobody reads during
// the stage. A group other than the service's own may neither read nor
// write it; the service's group may (the package keeps its TLS key that
// way: root's file, readable by the group zglos-serwer).
std::string describeKeyFileExposure(mode_t permissions, gid_t fileGroup, gid_t serviceGroup,
                                    std::string_view misuse);

} // namespace server
