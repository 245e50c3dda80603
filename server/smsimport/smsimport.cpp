#include "server/smsimport/smsimport.hpp"

#include <cstdio>

namespace server
{

// PLACEHOLDER until the subcommand is built.
int runImportSms(std::span<const std::string>)
{
    std::fputs("zglos-serwer: to polecenie jeszcze nie działa\n", stderr);
    return 1;
}

} // namespace server
