#include "server/commands/import_sms.hpp"

#include "server/base/clock.hpp"
#include "server/base/csv.hpp"
#include "server/base/file.hpp"
#include "server/base/options.hpp"
#include "server/base/oserror.hpp"
#include "server/base/text.hpp"
#include "server/sms/androidbackup.hpp"
#include "server/sms/gammu.hpp"
#include "server/sms/smstext.hpp"
#include "server/sms/zone.hpp"
#include "server/store/storage.hpp"

#include <cstdio>
#include <map>
#include <optional>
#include <vector>

#include <fcntl.h>

namespace server
{

namespace
{

constexpr char usageText[] =
    "Użycie: zglos-serwer import-sms --db PLIK\n"
    "         (--gammu-inbox KATALOG [--zone STREFA] | --csv PLIK | --android-backup PLIK)\n"
    "\n"
    "Wczytuje do bazy wiadomości SMS, które przyszły na numer zgłoszeń. Każda wiadomość\n"
    "jest zachowana i wypisana; te, które są zgłoszeniami, stają się zgłoszeniami kanału\n"
    "sms. Ponowne wczytanie tego samego źródła nie dodaje niczego nowego.\n"
    "\n"
    "  --db PLIK             baza zgłoszeń (założona przez zglos-serwer serve)\n"
    "  --gammu-inbox KATALOG katalog odebranych wiadomości gammu-smsd (InboxPath)\n"
    "  --csv PLIK            plik CSV z kolumnami received_at, sender, text\n"
    "  --android-backup PLIK kopia XML aplikacji SMS Backup & Restore z telefonu\n"
    "                        (wczytywane są odebrane SMS)\n"
    "  --zone STREFA         strefa czasu nazw plików gammu-smsd, np. Europe/Warsaw\n"
    "                        (domyślnie strefa tego komputera)\n"
    "  --help                wypisuje ten opis\n";

constexpr OptionSpec optionSpecs[] = {
    {"db"}, {"gammu-inbox"}, {"csv"}, {"android-backup"}, {"zone"},
};

// The largest CSV file or phone backup read: a phone's whole history of
// text messages is a few megabytes.
constexpr std::size_t maxSourceFileSize = std::size_t(256) << 20;

// A message read from a source, with the offset its time is shown in.
struct SourceMessage {
    SmsMessage message;
    int shownOffsetSeconds = 0;
    std::string note; // said beside it, such as an ambiguous local time
};

struct Problem {
    std::string where;
    std::string reason;
};

struct SourceRead {
    std::string heading; // the first line printed: what was read, and how
    std::vector<SourceMessage> messages;
    std::vector<Problem> problems; // parts of the source that could not be read
    std::string error;             // the source could not be read at all
};

std::string formatCivil(const CivilSecond &t)
{
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    return text;
}

SourceRead readInbox(const std::string &folder, const std::string &zone)
{
    InboxReadResult inbox = readGammuInbox(folder);
    SourceRead read;
    read.error = inbox.error;
    for (const InboxProblem &problem : inbox.problems)
        read.problems.push_back({problem.file, problem.reason});
    for (const InboxMessage &message : inbox.messages) {
        LocalTimeResolution time = resolveLocalTime(zone, message.local);
        if (time.kind == LocalTimeResolution::skipped) {
            read.problems.push_back({message.source, "czas z nazwy pliku, " +
                                                         formatCivil(message.local) +
                                                         ", nie istniał w strefie " + zone +
                                                         " (przestawienie zegarów)"});
            continue;
        }
        SourceMessage taken;
        taken.message.sender = message.sender;
        taken.message.received = time.unixSeconds * 1'000'000;
        taken.message.text = message.text;
        taken.message.source = message.source;
        taken.shownOffsetSeconds = time.utcOffsetSeconds;
        taken.note = message.note;
        if (time.kind == LocalTimeResolution::ambiguous)
            taken.note = (taken.note.empty() ? "" : taken.note + "; ") + "czas " +
                         formatCivil(message.local) + " wystąpił w strefie " + zone +
                         " dwukrotnie (cofnięcie zegarów); przyjęto późniejszy";
        read.messages.push_back(std::move(taken));
    }
    return read;
}

// "2022-03-27T23:59:58+02:00", also with a fraction of a second after the
// seconds, as phones' exports write it.
std::optional<UnixMicros> parseReceivedAt(std::string_view text, int &offsetSeconds)
{
    if (text.size() < 20)
        return std::nullopt;
    std::size_t at = 19;
    UnixMicros fraction = 0;
    if (text[at] == '.') {
        UnixMicros scale = 100'000;
        std::size_t first = ++at;
        for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
            fraction += (text[at] - '0') * scale;
            scale /= 10;
        }
        if (at == first || at - first > 9)
            return std::nullopt;
    }
    std::optional<ZonedTime> time =
        parseZonedTime(std::string(text.substr(0, 19)) + std::string(text.substr(at)));
    if (!time)
        return std::nullopt;
    offsetSeconds = time->utcOffsetSeconds;
    return time->unixSeconds * 1'000'000 + fraction;
}

// Why a field read from outside can't be stored as it would be shown;
// empty when it can.
std::string checkStorableText(std::string_view field, const char *name)
{
    if (field.find('\0') != std::string_view::npos)
        return std::string("pole ") + name + " zawiera znak NUL, którego nie da się pokazać";
    if (!isValidUtf8(field))
        return std::string("pole ") + name + " nie jest tekstem UTF-8";
    return {};
}

// Why a time with the year `text` begins with can't be a message's time;
// empty when it can.
std::string checkMessageYear(std::string_view text)
{
    int year = 0;
    for (char c : text.substr(0, 4))
        year = year * 10 + (c - '0');
    if (year >= minMessageYear && year <= maxMessageYear)
        return {};
    return "czas „" + std::string(text) + "” ma rok spoza lat " + std::to_string(minMessageYear) +
           "–" + std::to_string(maxMessageYear);
}

// The whole of a file the operator named; nothing, with `error` saying why,
// when it could not be read.
std::optional<std::string> readSourceFile(const std::string &path, std::string &error)
{
    WholeFile file = readWholeFile(AT_FDCWD, path, maxSourceFileSize, true);
    if (file.failure != ReadFailure::none) {
        error = "nie można wczytać " + path + ": " + describeReadFailure(file, maxSourceFileSize);
        return std::nullopt;
    }
    return std::move(file.bytes);
}

SourceRead readCsvFile(const std::string &path)
{
    SourceRead read;
    std::optional<std::string> bytes = readSourceFile(path, read.error);
    if (!bytes)
        return read;
    CsvParseResult csv = parseCsv(*bytes);
    if (!csv.error.empty()) {
        read.error = path + ": " + csv.error;
        return read;
    }
    if (csv.records.empty()) {
        read.error = path + ": plik jest pusty, brak wiersza nagłówka";
        return read;
    }
    std::map<std::string, std::size_t> columns;
    const std::vector<std::string> &header = csv.records[0].fields;
    for (std::size_t i = 0; i < header.size(); ++i)
        columns[header[i]] = i;
    for (const char *name : {"received_at", "sender", "text"}) {
        if (!columns.contains(name)) {
            read.error = path + ": brak kolumny " + name +
                         " w nagłówku (potrzebne: received_at, sender, text)";
            return read;
        }
    }
    std::string fileName = std::filesystem::path(path).filename().string();
    for (std::size_t i = 1; i < csv.records.size(); ++i) {
        const CsvRecord &record = csv.records[i];
        std::string where = fileName + ":" + std::to_string(record.line);
        if (record.fields.size() == 1 && record.fields[0].empty())
            continue; // an empty line
        if (record.fields.size() != header.size()) {
            read.problems.push_back({where, std::to_string(record.fields.size()) + " pól zamiast " +
                                                std::to_string(header.size())});
            continue;
        }
        std::string unstorable;
        for (const char *name : {"received_at", "sender", "text"}) {
            if (unstorable.empty())
                unstorable = checkStorableText(record.fields[columns[name]], name);
        }
        if (!unstorable.empty()) {
            read.problems.push_back({where, unstorable});
            continue;
        }
        SourceMessage taken;
        const std::string &receivedAt = record.fields[columns["received_at"]];
        std::optional<UnixMicros> received = parseReceivedAt(receivedAt, taken.shownOffsetSeconds);
        if (!received) {
            read.problems.push_back({where, "czas „" + receivedAt +
                                                "” nie jest czasem ISO 8601 z przesunięciem, "
                                                "np. 2022-03-27T23:59:58+02:00"});
            continue;
        }
        if (std::string reason = checkMessageYear(receivedAt); !reason.empty()) {
            read.problems.push_back({where, reason});
            continue;
        }
        taken.message.received = *received;
        taken.message.sender = record.fields[columns["sender"]];
        taken.message.text = record.fields[columns["text"]];
        taken.message.source = where;
        if (taken.message.sender.empty()) {
            read.problems.push_back({where, "brak nadawcy"});
            continue;
        }
        read.messages.push_back(std::move(taken));
    }
    return read;
}

// The received messages of a phone's backup by the Android app SMS Backup
// & Restore; their times are in UTC (milliseconds since the epoch).
SourceRead readAndroidBackupFile(const std::string &path)
{
    // 2000-01-01T00:00:00Z and 2100-01-01T00:00:00Z, as milliseconds.
    constexpr std::int64_t earliestMillis = 946684800000, laterThanAllMillis = 4102444800000;
    SourceRead read;
    std::optional<std::string> bytes = readSourceFile(path, read.error);
    if (!bytes)
        return read;
    AndroidBackupRead backup = readAndroidBackup(*bytes);
    if (!backup.error.empty()) {
        read.error = path + ": " + backup.error;
        return read;
    }
    std::string fileName = std::filesystem::path(path).filename().string();
    for (const BackupProblem &problem : backup.problems)
        read.problems.push_back({fileName + ":" + std::to_string(problem.line), problem.reason});
    for (const BackupMessage &message : backup.received) {
        std::string where = fileName + ":" + std::to_string(message.line);
        if (message.receivedMillis < earliestMillis ||
            message.receivedMillis >= laterThanAllMillis) {
            read.problems.push_back(
                {where, "czas " + std::to_string(message.receivedMillis) + " ms ma rok spoza lat " +
                            std::to_string(minMessageYear) + "–" + std::to_string(maxMessageYear)});
            continue;
        }
        SourceMessage taken;
        taken.message.sender = message.sender;
        taken.message.received = message.receivedMillis * 1000;
        taken.message.text = message.text;
        taken.message.source = where;
        read.messages.push_back(std::move(taken));
    }
    read.heading = "Kopia SMS Backup & Restore: odebrane SMS: " +
                   std::to_string(backup.received.size() + backup.problems.size()) +
                   "; pominięte jako nie odebrane: SMS " + std::to_string(backup.otherSms) +
                   ", MMS " + std::to_string(backup.mms);
    return read;
}

// The text on one line, as it may be shown on a terminal: line breaks and
// tabs as \n, \r and \t, any other control as U+FFFD.
std::string oneLine(std::string_view text)
{
    std::string line;
    for (char c : text) {
        if (c == '\n')
            line += "\\n";
        else if (c == '\r')
            line += "\\r";
        else if (c == '\t')
            line += "\\t";
        else
            line.push_back(c);
    }
    return terminalSafe(line);
}

void classify(std::vector<SourceMessage> &messages)
{
    for (SourceMessage &taken : messages) {
        SmsTextReading reading = readSmsText(taken.message.text);
        taken.message.reading = reading.reading;
        taken.message.statedTime = reading.statedTime;
        taken.message.sha256 = reading.sha256;
    }
}

// Lists what the import did with each message, then the parts of the
// source it could not read, then the counts.
void printOutcome(const std::vector<SourceMessage> &messages, const SmsStoreResult &stored,
                  const std::vector<Problem> &problems)
{
    std::size_t newReports = 0, known = 0, notReports = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const SmsMessage &message = messages[i].message;
        std::string when = formatIsoInOffset(message.received, messages[i].shownOffsetSeconds);
        std::string note =
            messages[i].note.empty() ? "" : " (" + terminalSafe(messages[i].note) + ")";
        std::string source = terminalSafe(message.source), sender = terminalSafe(message.sender);
        if (!stored.added[i]) {
            ++known;
            std::printf("Wczytana już wcześniej: %s, %s, %s%s\n", source.c_str(), sender.c_str(),
                        when.c_str(), note.c_str());
        } else if (message.reading == SmsReading::report) {
            ++newReports;
            std::printf("Zgłoszenie nr %lld: %s, %s, %s, suma %s%s\n",
                        static_cast<long long>(stored.reportNumbers[i]), source.c_str(),
                        sender.c_str(), when.c_str(), message.sha256.c_str(), note.c_str());
        }
        if (message.reading != SmsReading::report) {
            ++notReports;
            SmsTextReading reading = readSmsText(message.text);
            std::string what = describeSmsReading(reading.reading, reading.checksumLength);
            std::printf("%s: %s, %s, %s: „%s”%s\n", what.c_str(), source.c_str(), sender.c_str(),
                        when.c_str(), oneLine(message.text).c_str(), note.c_str());
        }
    }
    for (const Problem &problem : problems)
        std::printf("Pominięto %s: %s\n", terminalSafe(problem.where).c_str(),
                    terminalSafe(problem.reason).c_str());
    std::printf("Wiadomości: %zu, nowe zgłoszenia: %zu, wczytane już wcześniej: %zu, "
                "niebędące zgłoszeniami: %zu, pominięte: %zu\n",
                messages.size(), newReports, known, notReports, problems.size());
}

// Sets aside, as problems, inbox files imported before whose time now reads
// differently (another --zone): storing them again would make a second
// report at a wrong time. Gives the reason when the database can't be read.
std::string setAsideRetimedFiles(ReportStore &store, SourceRead &read)
{
    SmsReadResult stored = store.readSmsMessages();
    if (!stored.error.empty())
        return stored.error;
    std::map<std::string, const SmsMessage *> storedBySource;
    for (const StoredSmsMessage &message : stored.messages)
        storedBySource[message.message.source] = &message.message;
    std::vector<SourceMessage> kept;
    for (SourceMessage &taken : read.messages) {
        auto found = storedBySource.find(taken.message.source);
        if (found != storedBySource.end() && found->second->sender == taken.message.sender &&
            found->second->text == taken.message.text &&
            found->second->received != taken.message.received) {
            read.problems.push_back(
                {taken.message.source, "wczytany już wcześniej z czasem " +
                                           formatIsoUtc(found->second->received) +
                                           "; czy wtedy podano inną strefę (--zone)?"});
            continue;
        }
        kept.push_back(std::move(taken));
    }
    read.messages = std::move(kept);
    return {};
}

} // namespace

int runImportSms(std::span<const std::string> args)
{
    ParsedOptions options = parseOptions(args, optionSpecs);
    if (std::optional<int> status = endsEarly(options, usageText))
        return *status;
    std::optional<std::string> db = optionValue(options, "db");
    std::optional<std::string> inbox = optionValue(options, "gammu-inbox");
    std::optional<std::string> csv = optionValue(options, "csv");
    std::optional<std::string> backup = optionValue(options, "android-backup");
    std::optional<std::string> zoneOption = optionValue(options, "zone");
    if (!options.positionals.empty())
        return reportUsageError("nieoczekiwany argument: " + options.positionals[0], usageText);
    if (!db)
        return reportUsageError("brak opcji --db", usageText);
    if (int(inbox.has_value()) + int(csv.has_value()) + int(backup.has_value()) != 1)
        return reportUsageError("podaj jedno źródło: --gammu-inbox, --csv albo --android-backup",
                                usageText);
    if (zoneOption && !inbox)
        return reportUsageError("--zone dotyczy tylko --gammu-inbox (czasy w CSV i w kopii "
                                "z telefonu mają przesunięcie)",
                                usageText);

    SourceRead read;
    if (inbox) {
        std::string zone = zoneOption.value_or(machineZoneName());
        if (std::string error = checkZoneName(zone); !error.empty()) {
            if (zoneOption)
                return reportUsageError(error, usageText);
            std::fprintf(stderr, "zglos-serwer: strefa czasu komputera: %s; podaj --zone\n",
                         error.c_str());
            return 1;
        }
        std::printf("Czasy z nazw plików gammu-smsd w strefie %s%s\n", zone.c_str(),
                    zoneOption ? "" : " (strefa tego komputera)");
        read = readInbox(*inbox, zone);
    } else if (csv) {
        read = readCsvFile(*csv);
    } else {
        read = readAndroidBackupFile(*backup);
    }
    if (!read.heading.empty())
        std::printf("%s\n", read.heading.c_str());
    if (!read.error.empty()) {
        std::fprintf(stderr, "zglos-serwer: %s\n", terminalSafe(read.error).c_str());
        return 1;
    }
    classify(read.messages);

    OpenedStore opened = ReportStore::open(*db, OpenMode::readWriteExisting);
    if (!opened.store) {
        std::fprintf(stderr, "zglos-serwer: %s\n", opened.error.c_str());
        return 1;
    }
    if (inbox) {
        if (std::string error = setAsideRetimedFiles(*opened.store, read); !error.empty()) {
            std::fprintf(stderr, "zglos-serwer: nie można odczytać bazy %s: %s\n", db->c_str(),
                         error.c_str());
            return 1;
        }
    }
    std::vector<SmsMessage> messages;
    for (const SourceMessage &taken : read.messages)
        messages.push_back(taken.message);
    SmsStoreResult stored = opened.store->storeSmsMessages(messages);
    if (!stored.error.empty()) {
        std::fprintf(stderr, "zglos-serwer: nie zapisano wiadomości w bazie %s: %s\n", db->c_str(),
                     stored.error.c_str());
        if (!stored.added.empty())
            std::fprintf(stderr,
                         "zglos-serwer: zapisano wcześniej %zu z %zu wiadomości; ponowne "
                         "wczytanie doda pozostałe\n",
                         stored.added.size(), messages.size());
        return 1;
    }
    printOutcome(read.messages, stored, read.problems);
    return read.problems.empty() ? 0 : 1;
}

} // namespace server
