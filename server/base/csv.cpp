/*
 * Reads CSV text in one forward pass and writes single records back. readCsvRecords does the
 * reading, with one offset and one line counter carried across records, and parseCsv only collects
 * what it hands over. formatCsvRecord is the other direction, but a field it marked with a single
 * quote is read back with that quote still on it.
 */
#include "server/base/csv.hpp"

namespace server
{

namespace
{

std::string lineError(std::size_t line, const char *reason)
{
    return "CSV, wiersz " + std::to_string(line) + ": " + reason;
}

} // namespace

CsvParseResult parseCsv(std::string_view text)
{
    CsvParseResult result;
    // The largest possible limit, so that no field is cut here.
    result.error = readCsvRecords(text, std::string::npos, [&](CsvRecord &&record) {
        result.records.push_back(std::move(record));
    });
    // Records before the faulty one have already been collected, so they are dropped: a caller
    // gets all of them or an error.
    if (!result.error.empty())
        result.records.clear();
    return result;
}

std::string readCsvRecords(std::string_view text, std::size_t maxFieldBytes,
                           const std::function<void(CsvRecord &&)> &take)
{
    std::size_t at = 0, line = 1;
    if (text.starts_with("\xEF\xBB\xBF"))
        at = 3;
    // Bytes over the limit are dropped but still walked past, so the following fields and records
    // are found where they are. The limit counts bytes, so a cut may fall inside a UTF-8
    // character.
    auto keep = [&](std::string &field, char c, CsvRecord &record) {
        if (field.size() < maxFieldBytes)
            field.push_back(c);
        else
            record.cut = true;
    };
    while (at < text.size()) {
        CsvRecord record;
        record.line = line;
        bool recordEnded = false;
        while (!recordEnded) {
            std::string field;
            if (at < text.size() && text[at] == '"') {
                ++at;
                for (;;) {
                    // Names the line where the record starts, as by now the counter may stand at
                    // the end of the text.
                    if (at >= text.size())
                        return lineError(record.line, "cudzysłów nie został zamknięty");
                    if (text[at] == '"') {
                        // A doubled quote is one quote of the content and the field goes on:
                        // "a""b" in quotes reads as a"b.
                        if (at + 1 < text.size() && text[at + 1] == '"') {
                            keep(field, '"', record);
                            at += 2;
                            continue;
                        }
                        ++at;
                        break;
                    }
                    if (text[at] == '\n')
                        ++line;
                    keep(field, text[at++], record);
                }
                // A carriage return counts as a line break only with a line feed after it.
                if (at < text.size() && text[at] != ',' && text[at] != '\n' &&
                    !(text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n'))
                    return lineError(line, "tekst po zamykającym cudzysłowie");
            } else {
                while (at < text.size() && text[at] != ',' && text[at] != '\n' &&
                       !(text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n')) {
                    if (text[at] == '"')
                        return lineError(line, "cudzysłów wewnątrz pola bez cudzysłowów");
                    keep(field, text[at++], record);
                }
            }
            record.fields.push_back(std::move(field));
            // A comma promises another field, even at the end of the text: "a," gives two fields,
            // the second empty.
            if (at < text.size() && text[at] == ',') {
                ++at;
                continue;
            }
            // A line break or the end of the text ends the record.
            if (at < text.size())
                at += text[at] == '\r' ? 2 : 1;
            ++line;
            recordEnded = true;
        }
        record.end = at;
        take(std::move(record));
    }
    return {};
}

namespace
{

// Whether a spreadsheet could take `field` for a formula or a number, or
// turn it around: it begins with what starts a formula (=, +, -, @), with
// a tab or a carriage return, or with the quote that marks it as made safe.
bool needsNeutralizing(const std::string &field)
{
    return !field.empty() &&
           std::string_view("=+-@\t\r'").find(field.front()) != std::string_view::npos;
}

} // namespace

std::string formatCsvRecord(std::span<const std::string> fields)
{
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0)
            line.push_back(',');
        const std::string &field = fields[i];
        bool neutralize = needsNeutralizing(field);
        // The neutralizing quote goes inside the quoted field, so +48600100200 comes out as
        // "'+48600100200", while a plain or empty field is written as it is.
        if (!neutralize && field.find_first_of(",\"\r\n") == std::string::npos) {
            line += field;
            continue;
        }
        line.push_back('"');
        if (neutralize)
            line.push_back('\'');
        for (char c : field) {
            if (c == '"')
                line.push_back('"');
            line.push_back(c);
        }
        line.push_back('"');
    }
    return line + "\r\n";
}

} // namespace server
