// The console: unbuffered output and the yes/no prompt, the program's only
// way of reading the user.
#pragma once

#include <string_view>

namespace client
{

// Writes `text` to standard output at once, all of it.
void printText(std::string_view text);

// Shows `question` (when not empty) and reads one fresh answer from standard
// input through a buffer of this call alone; whatever that read brought beyond
// the first character is dropped. After the read, writes a line feed when
// `question` is not empty. True when the first character is 'Y', 'y', 'T' or
// 't'; false for any other character, at end of input and on a read error.
bool askQuestion(std::string_view question);

// True while `bytes` is empty or a proper beginning of a valid UTF-8
// sequence, so that more input could still complete its first character.
bool isIncompleteUtf8(std::string_view bytes);

// The first character of `bytes` decoded from UTF-8; U+FFFD when the bytes
// begin with an invalid or cut-short sequence or are empty.
char32_t decodeFirstCharacter(std::string_view bytes);

} // namespace client
