// Reading an SMS report's text the way phones deliver it. The contestant's
// program writes "zglaszam <time in hex> plik <64 hex digits>"; phones may
// change the case, capitalize the first letter, break or widen the spaces,
// or append the owner's signature after it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace server
{

// How a message's text reads.
enum class SmsReading {
    report,      // "zglaszam <time> plik <checksum>"
    notReport,   // anything else
    cutShort,    // a report's beginning that ends before its checksum is whole
    wrongLength, // a report whose checksum has too few or too many digits
};

struct SmsTextReading {
    SmsReading reading = SmsReading::notReport;
    std::int64_t statedTime = 0;    // for a report: the time the program wrote, in seconds
    std::string sha256;             // for a report: lowercase
    std::size_t checksumLength = 0; // for a wrong length: how many hex digits there were
};

// Tells whether `text` is a report, the beginning of one that was cut short,
// one whose checksum has the wrong length, or not a report at all. Letter
// case and runs of ASCII white space don't matter; whatever follows the
// checksum after a space or a punctuation mark is taken as a signature. A
// time past the year 9999 is no time the program writes: not a report.
SmsTextReading readSmsText(std::string_view text);

// A message's text as it is stored: less one final line feed (LF or CR LF).
// Phones and the apps that forward texts differ in whether they keep the
// line feed a contestant typed after the report, and gammu-smsd writes it
// into its inbox file when the message has it, so the same message read
// from two sources must not differ by it and be stored as two.
std::string storedSmsText(std::string_view text);

// A Polish phrase that says how the text read, for listings: "Zgłoszenie",
// "Nie jest zgłoszeniem", "Urwana wiadomość", "Suma kontrolna o długości 63
// zamiast 64 znaków", and for 64 digits glued to the text after them "Suma
// kontrolna bez odstępu przed dalszym tekstem".
std::string describeSmsReading(SmsReading reading, std::size_t checksumLength);

} // namespace server
