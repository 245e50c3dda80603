/*
 * Writes and reads the CSV list of linked reports. Writing formats one record at a time. Reading
 * first normalizes the pasted text, then parses the CSV, compares the first record with the
 * header, and turns every later record into a report with strict field checks. The first problem
 * ends the reading with an error and an empty list. Neither the order of the numbers nor the links
 * between reports are checked here.
 */
#include "server/evidence/publiclist.hpp"

#include "server/base/csv.hpp"
#include "server/base/text.hpp"
#include "server/evidence/pasted.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

namespace server
{

namespace
{

// Used both to write the first line and to recognise it; its size is also the field count readLine
// demands, so publicListLine must give its fields in this order.
const std::vector<std::string> header = {"numer", "czas_utc", "kanal", "sha256", "ogniwo"};

bool isLowerHex(std::string_view text, std::size_t size)
{
    return text.size() == size && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// "2022-03-27T21:59:58.012345Z" as formatIsoUtc writes it, and nothing else.
std::optional<UnixMicros> readTime(std::string_view text)
{
    if (text.size() != 27 || text[19] != '.' || text[26] != 'Z')
        return std::nullopt;
    std::optional<ZonedTime> second = parseZonedTime(std::string(text.substr(0, 19)) + "Z");
    int fraction = 0;
    auto [end, status] = std::from_chars(text.data() + 20, text.data() + 26, fraction);
    if (!second || status != std::errc() || end != text.data() + 26)
        return std::nullopt;
    UnixMicros time = second->unixSeconds * 1'000'000 + fraction;
    // Writing the time back and comparing catches what the parsers let through. With "-00001" as
    // the fraction, from_chars gives -1, the time falls in the previous second, and the text no
    // longer matches.
    if (formatIsoUtc(time) != text)
        return std::nullopt;
    return time;
}

std::optional<LinkedReport> readLine(const std::vector<std::string> &fields)
{
    if (fields.size() != header.size())
        return std::nullopt;
    LinkedReport report;
    if (fields[0].starts_with('0')) // "08" is not how the list writes 8
        return std::nullopt;
    auto [end, status] =
        std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), report.facts.number);
    std::optional<UnixMicros> time = readTime(fields[1]);
    // from_chars stops at the first character that is not part of a number and accepts a minus
    // sign, so the end pointer and the lower bound of 1 are both tested. An empty or overflowing
    // number fails through the status.
    if (status != std::errc() || end != fields[0].data() + fields[0].size() ||
        report.facts.number < 1 || !time || (fields[2] != "https" && fields[2] != "sms") ||
        !isLowerHex(fields[3], 64) || !isLowerHex(fields[4], 64))
        return std::nullopt;
    report.facts.received = *time;
    report.facts.channel = fields[2];
    report.facts.sha256 = fields[3];
    report.link = fields[4];
    return report;
}

} // namespace

std::string publicListHeader()
{
    return formatCsvRecord(header);
}

std::string publicListLine(const LinkedReport &report)
{
    return formatCsvRecord(std::vector<std::string>{
        std::to_string(report.facts.number), formatIsoUtc(report.facts.received),
        report.facts.channel, report.facts.sha256, report.link});
}

ReadPublicList readPublicList(std::string_view text)
{
    ReadPublicList list;
    PastedText pasted = normalizePasted(text);
    if (!pasted.error.empty()) {
        list.error = pasted.error;
        return list;
    }
    // Blank lines a spreadsheet or an editor leaves at the end end nothing.
    std::string_view content = pasted.text;
    // Line ends are plain LF by now, so this also covers CRLF input. One LF stays: "a\n\n\n"
    // becomes "a\n".
    while (content.ends_with("\n\n"))
        content.remove_suffix(1);
    CsvParseResult parsed = parseCsv(content);
    if (!parsed.error.empty()) {
        list.error = parsed.error;
        return list;
    }
    if (parsed.records.empty() || parsed.records.front().fields != header) {
        list.error = "pierwszy wiersz listy to nie „numer,czas_utc,kanal,sha256,ogniwo”";
        return list;
    }
    // Record 0 is the header. A list with nothing after it reads as empty, without an error.
    for (std::size_t i = 1; i < parsed.records.size(); ++i) {
        std::optional<LinkedReport> report = readLine(parsed.records[i].fields);
        if (!report) {
            list.reports.clear();
            list.error = "wiersz " + std::to_string(parsed.records[i].line) +
                         " listy to nie numer, czas UTC z mikrosekundami, kanał, suma i ogniwo";
            return list;
        }
        list.reports.push_back(std::move(*report));
    }
    return list;
}

} // namespace server
