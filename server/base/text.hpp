// The small text jobs of every part of the server: checking and writing
// UTF-8, hexadecimal digits, trimming blanks, log lines, and making text from
// outside (SMS texts and senders, file names, paths) safe to print on the
// organizer's terminal: a text message or a file name must not clear the
// screen, retitle the window, move the cursor to draw a fake row or turn the
// rest of a line around.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace server
{

// U+FFFD, shown in place of what can't be shown as it is (the contestant's
// program shows a server's reply the same way).
inline constexpr char replacementCharacter[] = "\xEF\xBF\xBD";

// True when `text` is well-formed UTF-8: no stray or missing continuation
// bytes, no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);

// Appends the UTF-8 form of the code point `code` (at most U+10FFFF; callers
// that decode UTF-16 or character references check that first).
void appendUtf8(std::string &out, char32_t code);

// `text` with every C0 control (line breaks and tabs among them), DEL, C1
// control and bidirectional mark or control (U+061C, U+200E, U+200F,
// U+202A-U+202E, U+2066-U+2069) replaced by U+FFFD, and every byte that is
// not part of well-formed UTF-8 too: one line, drawn as it reads.
std::string terminalSafe(std::string_view text);

// The value of the hexadecimal digit `digit` (either case), or -1 when it is
// not one.
int hexDigitValue(char digit);

// Each byte of `bytes` as two lowercase hexadecimal digits.
std::string hexDigits(std::string_view bytes);

// True when `a` and `b` are the same but for the case of ASCII letters, as
// HTTP's words and an SMS report's words are compared.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// `text` without the spaces and tabs at its ends, and without any `alsoBlank`
// characters there either.
std::string_view trimmed(std::string_view text, std::string_view alsoBlank = {});

// "zglos-serwer: " and `text`: how every line the server writes to
// standard error begins, so that a log or a terminal shows whose it is.
std::string logLine(std::string_view text);

// Writes logLine(`text`) and a line break to standard error in one write,
// so that lines from the server's threads never run into each other.
void writeLogLine(std::string_view text);

// Writes each of `texts` as writeLogLine does, all in one write, so that
// they stay together.
void writeLogLines(std::span<const std::string> texts);

} // namespace server
