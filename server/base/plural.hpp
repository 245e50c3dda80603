// Polish words after a count: which of a noun's three forms follows a number
// ("1 zapis", "3 zapisy", "5 zapisów", "22 zapisy"), so that every text that
// puts a count before a noun says it one way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace server
{

// A word's three forms after a count: after 1; after a count ending in 2, 3
// or 4 but not 12, 13 or 14; after any other count (0, 5 to 21, 25 ...).
struct CountForms {
    std::string_view one;
    std::string_view few;
    std::string_view many;
};

// "bajt", "bajty", "bajtów": the sizes of files in messages.
inline constexpr CountForms byteForms{"bajt", "bajty", "bajtów"};
// "zgłoszenie", "zgłoszenia", "zgłoszeń": counts of reports.
inline constexpr CountForms reportForms{"zgłoszenie", "zgłoszenia", "zgłoszeń"};
// "liściu", "liściach": the log's tree by its size, after "o" ("drzewo o 5
// liściach").
inline constexpr CountForms leavesAfterOForms{"liściu", "liściach", "liściach"};

// The form of `forms` that follows `count` (its absolute value counts).
std::string_view formAfter(std::int64_t count, const CountForms &forms);

// `count` in decimal, a space and the form that follows it: "3 zapisy".
std::string counted(std::int64_t count, const CountForms &forms);

} // namespace server
