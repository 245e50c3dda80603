/*
 * Maps an errno value to a short Polish phrase, with EACCES and EPERM sharing one text and EMFILE
 * and ENFILE another; any other number falls to std::strerror, whose text may follow the process's
 * locale.
 */
#include "server/base/oserror.hpp"

#include <cerrno>
#include <cstring>

namespace server
{

std::string describeSystemError(int errorNumber)
{
    switch (errorNumber) {
    case EACCES:
    case EPERM:
        return "brak uprawnień";
    case ENOENT:
        return "nie ma takiego pliku ani katalogu";
    case ENOTDIR:
        return "część ścieżki nie jest katalogiem";
    case EISDIR:
        return "to katalog";
    case ELOOP:
        return "za dużo dowiązań symbolicznych";
    case ENAMETOOLONG:
        return "za długa nazwa";
    case EIO:
        return "błąd wejścia/wyjścia";
    case ENOMEM:
        return "brak pamięci";
    case EMFILE:
    case ENFILE:
        return "za dużo otwartych plików";
    default:
        return std::strerror(errorNumber);
    }
}

} // namespace server
