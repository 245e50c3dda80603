/*
 * Writes the reports database as CSV on standard output, opening it read-only so that this can run
 * beside the server. runExport hands the parsed arguments to exportCsv, which picks one of three
 * outputs: the reports joined with their SMS messages, the SMS messages alone, or the list to
 * publish. The first two share one read of the database and go out record by record through
 * writeRecord; the third reads the chain, recomputes it and is written as one string. Results of
 * single writes are not looked at: a failure stays in stdout's error state, which exportCsv checks
 * once at the end.
 */
#include "server/commands/export.hpp"

#include "server/base/clock.hpp"
#include "server/base/csv.hpp"
#include "server/base/options.hpp"
#include "server/base/text.hpp"
#include "server/evidence/publiclist.hpp"
#include "server/sms/message.hpp"
#include "server/store/chainview.hpp"
#include "server/store/storage.hpp"

#include <unistd.h>

#include <cstdio>
#include <map>
#include <vector>

namespace server
{

namespace
{

constexpr char usageText[] =
    "Użycie: zglos-serwer export --db PLIK [--sms-messages | --public]\n"
    "\n"
    "Wypisuje jako CSV (RFC 4180) wszystkie zgłoszenia z bazy, w kolejności czasu\n"
    "odebrania: numer, suma SHA-256, czas odebrania (UTC), kanał (https lub sms),\n"
    "adres klienta HTTPS, nadawca SMS i czas zapisany w SMS-ie. Baza jest tylko\n"
    "czytana, więc można to robić w czasie pracy serwera.\n"
    "\n"
    "  --db PLIK         baza zgłoszeń\n"
    "  --sms-messages    zamiast zgłoszeń wszystkie wczytane wiadomości SMS,\n"
    "                    także te, które nie są zgłoszeniami\n"
    "  --public          lista zgłoszeń do opublikowania po etapie, w kolejności\n"
    "                    numerów: numer,czas_utc,kanal,sha256,ogniwo, bez adresów\n"
    "                    i nadawców; każdy sprawdzi ją z kluczem publicznym\n"
    "                    i punktem kontrolnym (audit --list)\n"
    "  --help            wypisuje ten opis\n";

// The two options marked false take no value; parseExportConfig only asks whether they were given.
constexpr OptionSpec optionSpecs[] = {
    {"db"},
    {"sms-messages", false},
    {"public", false},
};

// One CSV record. On a terminal every control in a field is shown as U+FFFD:
// a stored escape would run there (OSC 52 sets the clipboard, CSI clears the
// screen); a file or a pipe gets the bytes as stored.
void writeRecord(std::initializer_list<std::string> fields, bool toTerminal)
{
    // A copy, because the elements of an initializer_list are const and can't be replaced by their
    // terminal form.
    std::vector<std::string> shown(fields);
    if (toTerminal) {
        for (std::string &field : shown)
            field = terminalSafe(field);
    }
    std::string line = formatCsvRecord(shown);
    // Written by length, so a zero byte inside a field would not cut the record short.
    std::fwrite(line.data(), 1, line.size(), stdout);
}

// The reports, joined with the SMS messages they came from.
void writeReports(const std::vector<StoredReport> &reports,
                  const std::vector<StoredSmsMessage> &messages, bool toTerminal)
{
    // Points into `messages`, which must outlive the map. A report number of 0 marks a message
    // that became no report, so those stay out of the join.
    std::map<std::int64_t, const SmsMessage *> messageOfReport;
    for (const StoredSmsMessage &stored : messages) {
        if (stored.reportNumber != 0)
            messageOfReport[stored.reportNumber] = &stored.message;
    }
    writeRecord({"numer", "sha256", "czas_utc", "kanal", "adres_klienta", "nadawca", "czas_w_sms"},
                toTerminal);
    for (const StoredReport &stored : reports) {
        const NewReport &report = stored.report;
        bool sms = report.channel == Channel::sms;
        auto message = messageOfReport.find(stored.number);
        // The stated time is scaled by a million to the unit the formatter takes: 1,700,000,000
        // becomes 1,700,000,000,000,000. An SMS report with no message to join gets an empty field
        // and is still listed.
        std::string statedTime = sms && message != messageOfReport.end()
                                     ? formatIsoInOffset(message->second->statedTime * 1'000'000, 0)
                                     : "";
        // On channel sms `clientAddress` holds the sender, so the one stored field goes to either
        // of two columns and the other stays empty.
        writeRecord({std::to_string(stored.number), report.sha256, formatIsoUtc(report.received),
                     std::string(channelName(report.channel)), sms ? "" : report.clientAddress,
                     sms ? report.clientAddress : "", statedTime},
                    toTerminal);
    }
}

// One record a message, whether it is a report or not; the last field is empty when the stored
// report number is 0.
void writeSmsMessages(const std::vector<StoredSmsMessage> &messages, bool toTerminal)
{
    writeRecord({"czas_utc", "nadawca", "tekst", "odczyt", "zrodlo", "numer_zgloszenia"},
                toTerminal);
    for (const StoredSmsMessage &stored : messages) {
        const SmsMessage &message = stored.message;
        writeRecord({formatIsoUtc(message.received), message.sender, message.text,
                     describeSmsMessage(message), message.source,
                     stored.reportNumber ? std::to_string(stored.reportNumber) : ""},
                    toTerminal);
    }
}

// The list to publish: every report with its link over the reports as they
// are in the database. A database whose stored links part from those was
// changed behind the server's back: the list is still written (it is what
// the database holds now), the organizer is told, and the status is 1.
int writePublicList(ReportStore &store, const std::string &path)
{
    ChainRead read = store.readChain();
    if (!read.error.empty()) {
        writeLogLine("nie można odczytać bazy " + path + ": " + read.error);
        return 1;
    }
    // Without a key identifier there is no chain to publish. This ends before anything reaches
    // standard output, so a redirected file stays empty rather than holding only a header.
    if (read.keyIdentifier.empty()) {
        writeLogLine("baza " + path +
                     " nie ma łańcucha zgłoszeń, więc nie ma listy do opublikowania: zglos-serwer "
                     "serve nigdy nie otworzył jej z --receipt-key");
        return 1;
    }
    RecomputedChain chain = recomputeChain(read);
    std::string list = publicListHeader();
    for (const LinkedReport &report : chain.reports)
        list += publicListLine(report);
    std::fwrite(list.data(), 1, list.size(), stdout);
    if (chain.differs) {
        writeLogLine("uwaga: łańcuch w bazie " + path + " się nie zgadza od zgłoszenia " +
                     chain.reason +
                     "; lista ma ogniwa przeliczone z bazy, jaka jest teraz (zglos-serwer audit "
                     "powie więcej)");
        return 1;
    }
    return 0;
}

} // namespace

ParsedConfig<ExportConfig> parseExportConfig(std::span<const std::string> args)
{
    ParsedOptions options = parseOptions(args, optionSpecs);
    if (!options.error.empty())
        return usageError(options.error);
    ParsedConfig<ExportConfig> parsed;
    parsed.help = options.help;
    // Answered before the checks below, so --help works without --db; an error from parseOptions
    // still comes first.
    if (options.help)
        return parsed;
    if (!options.positionals.empty())
        return usageError("nieoczekiwany argument: " + options.positionals[0]);
    std::optional<std::string> db = optionValue(options, "db");
    if (!db)
        return usageError("brak opcji --db");
    parsed.config.databasePath = *db;
    parsed.config.smsMessages = optionValue(options, "sms-messages").has_value();
    parsed.config.publicList = optionValue(options, "public").has_value();
    if (parsed.config.smsMessages && parsed.config.publicList)
        return usageError("opcje --sms-messages i --public wykluczają się");
    return parsed;
}

int exportCsv(const ExportConfig &config)
{
    OpenedStore opened = ReportStore::open(config.databasePath, OpenMode::readOnly);
    if (!opened.store) {
        writeLogLine(opened.error);
        return 1;
    }
    // Handled first, as the public list comes from its own read of the chain and needs nothing
    // from readForExport.
    if (config.publicList) {
        int status = writePublicList(*opened.store, config.databasePath);
        // stdout is buffered, so a full disk may show only when fflush runs, while ferror also
        // catches an earlier write that failed. Either one makes the status 1, whatever
        // writePublicList returned.
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            writeLogLine("nie udało się wypisać listy");
            return 1;
        }
        return status;
    }
    ExportRead read = opened.store->readForExport();
    if (!read.error.empty()) {
        writeLogLine("nie można odczytać bazy " + config.databasePath + ": " + read.error);
        return 1;
    }
    bool toTerminal = isatty(STDOUT_FILENO) == 1;
    if (config.smsMessages)
        writeSmsMessages(read.messages, toTerminal);
    else
        writeReports(read.reports, read.messages, toTerminal);
    // The records were written without looking at fwrite's result, so a CSV cut short is noticed
    // only here.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        writeLogLine("nie udało się wypisać CSV");
        return 1;
    }
    return 0;
}

int runExport(std::span<const std::string> args)
{
    return runParsed(parseExportConfig(args), usageText, exportCsv);
}

} // namespace server
