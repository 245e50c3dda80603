/*
 * Hashes the solution files found under the given paths while a second thread reads the reports
 * database, then matches the two by SHA-256 checksum. The matching step makes one row per readable
 * file, with its verdict, and collects the lists that go after the table. Formatting works on that
 * result and builds strings, which are written only at the end, so a database error leaves no
 * half-printed table. Rows and lists hold pointers into the reports that were read, so those must
 * live until the output is built. The exit status comes from the same rows.
 */
#include "server/commands/verify.hpp"

#include "server/base/clock.hpp"
#include "server/base/csv.hpp"
#include "server/base/options.hpp"
#include "server/base/plural.hpp"
#include "server/base/text.hpp"
#include "server/commands/filehash.hpp"
#include "server/commands/verdicts.hpp"
#include "server/store/storage.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace server
{

namespace
{

constexpr char usageText[] =
    "Użycie: zglos-serwer verify --db PLIK --deadline CZAS [--csv] ŚCIEŻKA...\n"
    "\n"
    "Dla każdego pliku rozwiązania (ścieżki plików albo katalogi, przeglądane\n"
    "rekurencyjnie) podaje sumę SHA-256, najwcześniejsze zgłoszenie HTTPS (czas,\n"
    "numer) i SMS (czas, nadawca) oraz werdykt: „w terminie”, „po terminie” albo\n"
    "„brak zgłoszenia”. Czasy są w strefie terminu. Wypisuje też pliki o identycznej\n"
    "treści, zgłoszenia z terminu bez pliku i pliki, których nie dało się odczytać.\n"
    "\n"
    "  --db PLIK        baza zgłoszeń\n"
    "  --deadline CZAS  termin etapu, ISO 8601 z przesunięciem,\n"
    "                   np. 2022-03-27T23:59:59+02:00\n"
    "  --csv            tabela jako CSV (RFC 4180); pozostałe listy na stderr\n"
    "  --help           wypisuje ten opis\n"
    "\n"
    "Kod wyjścia: 0, gdy każdy plik zgłoszono w terminie; 1, gdy nie każdy\n"
    "(albo czegoś nie dało się odczytać); 2 przy błędnym wywołaniu.\n";

constexpr OptionSpec optionSpecs[] = {
    {"db"},
    {"deadline"},
    {"csv", false},
};

// The largest file the contestant's program accepts.
constexpr std::uint64_t clientMaxFileSize = 200000;

// A file that was hashed. `earliest` stays empty when its checksum was not reported; its pointers
// lead into the reports given to decide.
struct FileRow {
    std::string path;
    FileDigest digest;
    EarliestReports earliest;
    Verdict verdict = Verdict::notReported;
};

struct Listings {
    std::vector<FileRow> rows;                                   // the files that were read
    std::vector<std::pair<std::string, std::string>> unreadable; // path, reason
    std::map<std::string, std::vector<std::string>> duplicates;  // checksum -> paths
    std::vector<const StoredReport *>
        unmatched; // earliest in-time report of a checksum with no file
};

// Joins files and reports by checksum. `digests` must run parallel to `found.files`, digest i
// belonging to file i. `reports` must outlive the result, which points into it.
Listings decide(const FoundFiles &found, const std::vector<FileDigest> &digests,
                const std::vector<StoredReport> &reports, std::int64_t deadlineSeconds)
{
    Listings listings;
    auto earliest = earliestReportsByChecksum(reports);
    for (const FoundFiles::Problem &problem : found.problems)
        listings.unreadable.emplace_back(problem.path, problem.reason);
    // The transparent std::less<> lets the string_view keys of `earliest` be looked up further
    // down without building a string for each.
    std::map<std::string, std::vector<std::string>, std::less<>> pathsByChecksum;
    for (std::size_t i = 0; i < found.files.size(); ++i) {
        // A file without a checksum gets no row, so a report of its content, if in time, can turn
        // up among those without a file.
        if (!digests[i].error.empty()) {
            listings.unreadable.emplace_back(found.files[i], digests[i].error);
            continue;
        }
        FileRow row{found.files[i], digests[i], {}, Verdict::notReported};
        if (auto entry = earliest.find(row.digest.sha256); entry != earliest.end())
            row.earliest = entry->second;
        row.verdict = decideVerdict(row.earliest, deadlineSeconds);
        // The path is copied out before the row is moved from on the next line.
        pathsByChecksum[row.digest.sha256].push_back(row.path);
        listings.rows.push_back(std::move(row));
    }
    for (auto &[checksum, paths] : pathsByChecksum) {
        if (paths.size() > 1)
            listings.duplicates[checksum] = paths;
    }
    // Each entry was created for a report, so `first` is not null here. A checksum first reported
    // after the deadline is left out of the list.
    for (const auto &[checksum, entry] : earliest) {
        const StoredReport *first = earliestOf(entry);
        if (!pathsByChecksum.contains(checksum) &&
            isAtOrBefore(first->report.received, deadlineSeconds))
            listings.unmatched.push_back(first);
    }
    // An unordered_map gives no set order; sorting by time keeps the list the same from run to
    // run.
    std::sort(
        listings.unmatched.begin(), listings.unmatched.end(),
        [](const StoredReport *a, const StoredReport *b) { return isReportedEarlier(*a, *b); });
    std::sort(listings.unreadable.begin(), listings.unreadable.end());
    return listings;
}

// The columns of a file's row: path, checksum, HTTPS time and number, SMS
// time and sender, verdict; times written by `formatTime`.
template <typename FormatTime>
std::vector<std::string> rowFields(const FileRow &row, FormatTime formatTime)
{
    // appendFittedTable reads these cells by index (1 for the checksum, 6 for the verdict), and
    // both header rows name them in this order, so a change here must be made there too. A missing
    // channel gives empty cells.
    const auto &https = row.earliest.https;
    const auto &sms = row.earliest.sms;
    return {row.path,
            row.digest.sha256,
            https ? formatTime(https->report.received) : "",
            https ? std::to_string(https->number) : "",
            sms ? formatTime(sms->report.received) : "",
            sms ? sms->report.clientAddress : "",
            std::string(verdictText(row.verdict))};
}

// Used instead of the byte length so that Polish text lines up: „zgłoszenia” is 11 bytes but 10
// code points. Wide and combining characters still count as one each.
std::size_t displayWidth(std::string_view text)
{
    // Code points: every byte that does not continue a UTF-8 sequence.
    return std::size_t(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

void appendTable(std::string &out, const std::vector<std::vector<std::string>> &table)
{
    // The first row sets the number of columns, so there must be one, and no later row may be
    // longer.
    std::vector<std::size_t> widths(table[0].size(), 0);
    for (const auto &row : table) {
        for (std::size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], displayWidth(row[i]));
    }
    for (const auto &row : table) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            out += row[i];
            // Padding brings a cell to its column's width plus two: 3 characters in a column of 5
            // get 5 - 3 + 2 = 4 spaces. The last column is not padded.
            if (i + 1 < row.size())
                out += std::string(widths[i] - displayWidth(row[i]) + 2, ' ');
        }
        out += '\n';
    }
}

// The columns of the terminal that standard output is, or none when it is
// not a terminal (a file or a pipe gets the whole table).
std::optional<std::size_t> terminalColumns()
{
    winsize size{};
    // A width of 0 counts as unknown; taken as it is, it would force the layout of several lines
    // per file.
    if (!isatty(STDOUT_FILENO) || ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0)
        return std::nullopt;
    return size.ws_col;
}

// `text` cut from the left to at most `width` code points, "…" marking the
// cut: the end of a path tells the files apart.
std::string cutFromLeft(const std::string &text, std::size_t width)
{
    if (displayWidth(text) <= width || width == 0)
        return text;
    // Steps back byte by byte, counting a character only at its first byte, so the cut does not
    // fall inside a UTF-8 sequence. One place is kept for the mark: with `width` 4, „abcdef”
    // becomes „…def”.
    std::size_t start = text.size();
    for (std::size_t kept = 0; kept + 1 < width && start > 0;) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80)
            ++kept;
    }
    return "…" + text.substr(start);
}

// The length of a full line from appendTable: the widest cell of each column plus two blanks
// between columns, 12 for seven columns.
std::size_t tableWidth(const std::vector<std::vector<std::string>> &table)
{
    std::vector<std::size_t> widths(table[0].size(), 0);
    for (const auto &row : table) {
        for (std::size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], displayWidth(row[i]));
    }
    std::size_t total = 2 * (widths.size() - 1);
    for (std::size_t width : widths)
        total += width;
    return total;
}

// A path column no narrower than this still tells most files apart; below
// it, each file gets lines of its own.
constexpr std::size_t narrowestPath = 20;

// The table for a terminal of `columns`: whole when it fits; else with the
// checksum's first 12 digits, as the status page shows it, and the paths cut
// from the left; and where even that does not fit, each file on lines of its
// own (path and verdict; checksum and HTTPS report; SMS report).
void appendFittedTable(std::string &out, std::vector<std::vector<std::string>> table,
                       std::size_t columns)
{
    if (tableWidth(table) <= columns)
        return appendTable(out, table);
    // Row 0 is the header and stays whole. A 64-digit checksum shrinks to 13 places, which frees
    // 51.
    for (std::size_t row = 1; row < table.size(); ++row)
        table[row][1] = table[row][1].substr(0, 12) + "…";
    // With the path cells emptied, the measured width is that of the other columns and the gap
    // after the path; what the terminal has beyond it goes to paths.
    std::vector<std::vector<std::string>> others = table;
    for (auto &row : others)
        row[0].clear();
    std::size_t othersWidth = tableWidth(others);
    // The test also keeps the subtraction below from wrapping round. In 120 columns with the
    // others at 90, paths are cut to 30.
    if (othersWidth + narrowestPath <= columns) {
        for (std::size_t row = 1; row < table.size(); ++row)
            table[row][0] = cutFromLeft(table[row][0], columns - othersWidth);
        return appendTable(out, table);
    }
    for (std::size_t row = 1; row < table.size(); ++row) {
        const std::vector<std::string> &cells = table[row];
        std::string verdict = ": " + cells[6];
        // Compared as a sum, so that the unsigned difference cannot wrap. „: po terminie” takes 13
        // places: 80 columns leave 67 for the path, while 30 columns give the minimum of 20 and
        // the line runs over.
        std::size_t pathRoom = columns > displayWidth(verdict) + narrowestPath
                                   ? columns - displayWidth(verdict)
                                   : narrowestPath;
        out += cutFromLeft(cells[0], pathRoom) + verdict + "\n";
        out += "  " + cells[1] +
               "  HTTPS: " + (cells[2].empty() ? "-" : cells[2] + " nr " + cells[3]) + "\n";
        out += "  SMS: " + (cells[4].empty() ? "-" : cells[4] + " od " + cells[5]) + "\n";
    }
}

// The lists that follow the table.
void appendLists(std::string &out, const Listings &listings, int offset)
{
    if (!listings.duplicates.empty()) {
        out += "\nPliki o identycznej treści:\n";
        for (const auto &[checksum, paths] : listings.duplicates) {
            out += "  " + checksum + ":\n";
            for (const std::string &path : paths)
                out += "    " + terminalSafe(path) + "\n";
        }
    }
    if (!listings.unmatched.empty()) {
        out += "\nZgłoszenia w terminie bez pliku:\n";
        // Appended piece by piece: a big stage has tens of thousands of these.
        for (const StoredReport *unmatched : listings.unmatched) {
            const NewReport &report = unmatched->report;
            out.append("  ").append(report.sha256).append("  ");
            out.append(formatLocalSecond(report.received, offset)).append("  ");
            if (report.channel == Channel::sms)
                out.append("SMS od ").append(terminalSafe(report.clientAddress)).append("\n");
            else
                out.append("HTTPS, zgłoszenie nr ")
                    .append(std::to_string(unmatched->number))
                    .append("\n");
        }
    }
    // Size changes neither the verdict nor the exit status; these rows are in the table as well. A
    // file of exactly 200000 bytes is not listed.
    std::vector<const FileRow *> oversized;
    for (const FileRow &row : listings.rows) {
        if (row.digest.size > clientMaxFileSize)
            oversized.push_back(&row);
    }
    if (!oversized.empty()) {
        // The heading repeats the value of clientMaxFileSize, so the two must change together.
        out += "\nPliki większe niż 200000 bajtów (zglos by ich nie przyjął):\n";
        for (const FileRow *row : oversized)
            out += "  " + terminalSafe(row->path) + " (" +
                   counted(static_cast<std::int64_t>(row->digest.size), byteForms) + ")\n";
    }
    if (!listings.unreadable.empty()) {
        out += "\nPliki, których nie dało się odczytać:\n";
        for (const auto &[path, reason] : listings.unreadable)
            out += "  " + terminalSafe(path) + ": " + terminalSafe(reason) + "\n";
    }
}

void appendSummary(std::string &out, const Listings &listings)
{
    // Indexed by the enum's value, so this relies on Verdict's order (onTime 0, late 1,
    // notReported 2) and needs a place for each enumerator.
    std::size_t counts[3] = {};
    for (const FileRow &row : listings.rows)
        ++counts[static_cast<int>(row.verdict)];
    // Large enough: 74 bytes of fixed text and five numbers of up to 20 digits make 174, plus the
    // closing null.
    char line[200];
    std::snprintf(line, sizeof line,
                  "\nPliki: %zu; w terminie: %zu, po terminie: %zu, brak zgłoszenia: %zu, "
                  "nieodczytane: %zu\n",
                  listings.rows.size() + listings.unreadable.size(), counts[0], counts[1],
                  counts[2], listings.unreadable.size());
    out += line;
}

// The flush is part of the check: output is buffered, so a full disk may show only then. Empty
// text counts as written.
bool writeAll(std::FILE *stream, const std::string &text)
{
    return std::fwrite(text.data(), 1, text.size(), stream) == text.size() &&
           std::fflush(stream) == 0;
}

struct ReportsRead {
    std::vector<StoredReport> reports;
    std::string error;
};

// Runs on the reader thread in verify, so a failure comes back as text in the result and is logged
// only after the join.
ReportsRead readAllReports(const std::string &path)
{
    OpenedStore opened = ReportStore::open(path, OpenMode::readOnly);
    if (!opened.store)
        return {{}, opened.error};
    ReadResult read = opened.store->readReportsByNumber();
    if (!read.error.empty())
        return {{}, "nie można odczytać bazy " + path + ": " + read.error};
    return {std::move(read.reports), {}};
}

// The files' table as CSV, times in the deadline's offset. A file or a pipe
// gets paths and senders as they are; a terminal gets them without the
// controls that would run there.
std::string formatCsvTable(const Listings &listings, int offset)
{
    std::string table = formatCsvRecord(std::vector<std::string>{
        "plik", "sha256", "https_czas", "https_numer", "sms_czas", "sms_nadawca", "werdykt"});
    bool toTerminal = isatty(STDOUT_FILENO) == 1;
    for (const FileRow &row : listings.rows) {
        std::vector<std::string> fields =
            rowFields(row, [&](UnixMicros t) { return formatIsoInOffset(t, offset); });
        if (toTerminal) {
            for (std::string &cell : fields)
                cell = terminalSafe(cell);
        }
        table += formatCsvRecord(fields);
    }
    return table;
}

// The files' table for reading, under the deadline, fitted to the
// terminal's width when there is one.
std::string formatTextTable(const Listings &listings, const ZonedTime &deadline)
{
    int offset = deadline.utcOffsetSeconds;
    // The deadline is held in whole seconds and report times in microseconds, hence the factor:
    // 2022-03-27T23:59:59+02:00 is 1648418399 s, with an offset of 7200 s.
    std::string table = "Termin: " + formatIsoInOffset(deadline.unixSeconds * 1'000'000, offset) +
                        "; czasy w strefie terminu (" + zoneLabel(offset) + ")\n\n";
    std::vector<std::vector<std::string>> rows = {
        {"PLIK", "SHA-256", "HTTPS", "NR", "SMS", "NADAWCA", "WERDYKT"}};
    for (const FileRow &row : listings.rows) {
        // Cells are cleaned before their widths are measured, so the columns line up with what is
        // printed.
        rows.push_back(rowFields(row, [&](UnixMicros t) { return formatLocalSecond(t, offset); }));
        for (std::string &cell : rows.back())
            cell = terminalSafe(cell); // paths and senders come from outside
    }
    if (std::optional<std::size_t> columns = terminalColumns())
        appendFittedTable(table, std::move(rows), *columns);
    else
        appendTable(table, rows);
    return table;
}

} // namespace

ParsedConfig<VerifyConfig> parseVerifyConfig(std::span<const std::string> args)
{
    ParsedOptions options = parseOptions(args, optionSpecs);
    if (!options.error.empty())
        return usageError(options.error);
    ParsedConfig<VerifyConfig> parsed;
    parsed.help = options.help;
    // Help is answered before the required options are checked, so `verify --help` works alone.
    if (options.help)
        return parsed;
    std::optional<std::string> db = optionValue(options, "db");
    std::optional<std::string> deadlineText = optionValue(options, "deadline");
    if (!db)
        return usageError("brak opcji --db");
    if (!deadlineText)
        return usageError("brak opcji --deadline");
    std::optional<ZonedTime> deadline = parseZonedTime(*deadlineText);
    if (!deadline)
        return usageError("termin „" + *deadlineText +
                          "” nie jest czasem ISO 8601 z przesunięciem, np. "
                          "2022-03-27T23:59:59+02:00");
    if (options.positionals.empty())
        return usageError("nie podano plików ani katalogów z rozwiązaniami");
    parsed.config = {*db, *deadline, optionValue(options, "csv").has_value(), options.positionals};
    return parsed;
}

int runVerify(std::span<const std::string> args)
{
    return runParsed(parseVerifyConfig(args), usageText, verify);
}

int verify(const VerifyConfig &config)
{
    const ZonedTime *deadline = &config.deadline;
    bool csv = config.csv;
    FoundFiles found = findFiles(config.paths);
    // The database is read while the files are hashed.
    ReportsRead reports;
    // The thread writes `reports` by reference, so nothing may read it before the join.
    std::thread reader([&] { reports = readAllReports(config.databasePath); });
    // hardware_concurrency may give 0 when the number is unknown.
    std::vector<FileDigest> digests =
        hashFiles(found.files, std::max(1u, std::thread::hardware_concurrency()));
    reader.join();
    // Without the reports every file would look unreported, so nothing is printed but the error.
    if (!reports.error.empty()) {
        writeLogLine(reports.error);
        return 1;
    }

    Listings listings = decide(found, digests, reports.reports, deadline->unixSeconds);
    int offset = deadline->utcOffsetSeconds;
    // Built whole and written at once: the lists may run to many thousands
    // of lines, and standard error writes every call through.
    std::string table =
        csv ? formatCsvTable(listings, offset) : formatTextTable(listings, *deadline);
    std::string lists;
    if (found.files.empty() && found.problems.empty())
        lists += "\nNie znaleziono żadnego pliku.\n";
    appendLists(lists, listings, offset);
    appendSummary(lists, listings);
    // In CSV mode only the table goes to standard output, so it can be piped on; the lists follow
    // on standard error if the table was written.
    bool written =
        csv ? writeAll(stdout, table) && writeAll(stderr, lists) : writeAll(stdout, table + lists);
    if (!written) {
        writeLogLine("nie udało się wypisać wyniku");
        return 1;
    }
    // std::all_of is true for no rows, so emptiness is tested by itself. An unreadable file also
    // rules out 0, though it has no row to check.
    bool allOnTime = !listings.rows.empty() && listings.unreadable.empty() &&
                     std::all_of(listings.rows.begin(), listings.rows.end(),
                                 [](const FileRow &row) { return row.verdict == Verdict::onTime; });
    return allOnTime ? 0 : 1;
}

} // namespace server
