/*
 * Picks a noun's form by a count's last one or two digits and joins it to the number.
 */
#include "server/base/plural.hpp"

namespace server
{

std::string_view formAfter(std::int64_t count, const CountForms &forms)
{
    // The magnitude, without negating the smallest value.
    std::uint64_t magnitude = count < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(count)
                                        : static_cast<std::uint64_t>(count);
    if (magnitude == 1)
        return forms.one;
    std::uint64_t lastDigit = magnitude % 10;
    std::uint64_t lastTwo = magnitude % 100;
    // 22 takes few; 12 ends in 2 as well, but its lastTwo sends it on to many.
    if (lastDigit >= 2 && lastDigit <= 4 && (lastTwo < 12 || lastTwo > 14))
        return forms.few;
    return forms.many;
}

std::string counted(std::int64_t count, const CountForms &forms)
{
    return std::to_string(count) + " " + std::string(formAfter(count, forms));
}

} // namespace server
