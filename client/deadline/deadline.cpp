/*
 * Compares the clock with the stage's deadline, taken as a UTC date, and builds the question for a
 * late run.
 */
#include "client/deadline/deadline.hpp"

#include "client/common/common.hpp"
#include "client/contest_settings.hpp"

#include <ctime>

namespace client
{

namespace
{

constexpr char deadlineLayout[] = "%d.%m.%Y";

} // namespace

bool checkDate()
{
    // Zeroed because strptime fills only day, month and year; timegm then yields 00:00:00 UTC of
    // that date.
    std::tm deadline{};
    const char *end = strptime(contestDeadline, deadlineLayout, &deadline);
    if (end == nullptr || *end != '\0')
        return true;
    UnixSeconds deadlineSeconds = timegm(&deadline);
    return deadlineSeconds >= currentUnixSeconds();
}

std::string contestQuestion()
{
    return std::string("Ta aplikacja służy do wysyłania rozwiązań rozwiązań na ") +
           contestStageName + ". Czy to poprawny konkurs? [t/N] > ";
}

} // namespace client
