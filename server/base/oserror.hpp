// The system's error numbers, said in Polish for the operator, whatever the
// machine's locale.
#pragma once

#include <string>

namespace server
{

// "brak uprawnień" for EACCES, and so on; the C library's text for the rare
// ones without a Polish phrase here.
std::string describeSystemError(int errorNumber);

} // namespace server
