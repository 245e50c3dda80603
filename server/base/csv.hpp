// CSV as RFC 4180 has it: fields separated by commas, records by CRLF (LF
// is read too), a field quoted when it holds a comma, a quote or a line
// break, and a quote inside doubled.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace server
{

struct CsvRecord {
    std::vector<std::string> fields;
    std::size_t line = 0; // the line it starts on, counted from 1
    std::size_t end = 0;  // the offset in the text just past it
    bool cut = false;     // a field was longer than the reader's limit, and was cut there
};

struct CsvParseResult {
    std::vector<CsvRecord> records;
    std::string error; // a Polish reason naming the line; empty when all was read
};

// Splits `text` into records. A UTF-8 byte order mark at the start is
// skipped, and so is an empty last line. A quote inside an unquoted field,
// text after a closing quote, or a quoted field left open is an error.
CsvParseResult parseCsv(std::string_view text);

// Reads `text` as parseCsv does, handing each record to `take` as soon as
// it is read, so that a large file never has all its records in memory;
// no field is kept longer than `maxFieldBytes` (the record says it was
// cut). Gives the error, empty when all was read; the records before it
// were handed over.
std::string readCsvRecords(std::string_view text, std::size_t maxFieldBytes,
                           const std::function<void(CsvRecord &&)> &take);

// One record as a line, fields quoted where needed, ending in CRLF. A field
// that a spreadsheet would run as a formula or read as a number (one that
// begins with =, +, -, @, a tab or a carriage return, as a text message or
// a sender "+48600100200" may) is written quoted with a single quote before
// it, which makes LibreOffice Calc and Excel keep it as text; so is a field
// that begins with a single quote itself, so that the rule reads back
// without doubt: a cell that begins with ' had one added.
std::string formatCsvRecord(std::span<const std::string> fields);

} // namespace server
