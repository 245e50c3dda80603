// The one reading of text a person pasted (a receipt copied from a screen,
// a checkpoint from an e-mail or a web page, a list saved by a spreadsheet),
// the same in every checker, zglos-serwer's and doc/zglos-sprawdz.py, and
// as doc/potwierdzenia.md ("Wklejony tekst") writes it down. Before a
// receipt, a checkpoint or a list is read from it:
//  - a BOM is dropped, and CR LF or a lone CR ends a line as LF does;
//  - the spaces a screen, a browser or a word processor puts in (U+00A0,
//    U+1680, U+2000-U+200A, U+202F, U+205F, U+3000) read as a space, and
//    the invisible ones (U+200B-U+200D, U+2060, U+FEFF) as nothing;
//  - the dashes and hyphens (U+2010-U+2015, U+2212, U+FE58, U+FE63,
//    U+FF0D) read as "-";
//  - a digit of another script (U+00B2, U+00B3, U+00B9, U+0660-U+0669,
//    U+06F0-U+06F9, U+0966-U+096F, U+09E6-U+09EF, U+2070, U+2074-U+2079,
//    U+2080-U+2089, U+FF10-U+FF19, U+1D7CE-U+1D7FF) makes the text
//    unreadable: a number is written in 0-9 alone, never guessed.
// Everything else is kept byte for byte, and a signature is then checked
// over the very bytes read, never over a copy written anew.
#pragma once

#include <string>
#include <string_view>

namespace server
{

struct PastedText {
    std::string text;  // as read, when readable
    std::string error; // why it can't be read, in Polish; empty when it can
};

PastedText normalizePasted(std::string_view text);

} // namespace server
