#include "server/sms/sources.hpp"

#include "server/base/csv.hpp"
#include "server/base/file.hpp"
#include "server/base/plural.hpp"
#include "server/base/text.hpp"
#include "server/sms/androidbackup.hpp"
#include "server/sms/gammu.hpp"
#include "server/sms/smstext.hpp"
#include "server/sms/zone.hpp"

#include <filesystem>
#include <map>

#include <fcntl.h>

namespace server
{

namespace
{

// The largest CSV file or phone backup read: a phone's whole history of
// text messages is a few megabytes.
constexpr std::size_t maxSourceFileSize = std::size_t(256) << 20;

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

// The year in UTC at `time`.
int utcYear(UnixMicros time)
{
    std::int64_t seconds = time / 1'000'000 - (time % 1'000'000 < 0 ? 1 : 0);
    return civilFromSeconds(seconds).year;
}

} // namespace

SourceRead readInboxSource(const std::string &folder, const std::string &zone)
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
                                                         formatCivil(message.local, ' ') +
                                                         ", nie istniał w strefie " + zone +
                                                         " (przestawienie zegarów)"});
            continue;
        }
        if (int year = utcYear(time.unixSeconds * 1'000'000);
            year < minMessageYear || year > maxMessageYear) {
            read.problems.push_back(
                {message.source, "czas z nazwy pliku, " + formatCivil(message.local, ' ') +
                                     ", to w UTC " + formatUtcSecond(time.unixSeconds * 1'000'000) +
                                     ", rok spoza lat " + std::to_string(minMessageYear) + "–" +
                                     std::to_string(maxMessageYear)});
            continue;
        }
        SourceMessage taken;
        taken.message.sender = message.sender;
        taken.message.received = time.unixSeconds * 1'000'000;
        taken.message.text = storedSmsText(message.text);
        taken.message.source = message.source;
        taken.shownOffsetSeconds = time.utcOffsetSeconds;
        taken.note = message.note;
        if (time.kind == LocalTimeResolution::ambiguous)
            taken.note = (taken.note.empty() ? "" : taken.note + "; ") + "czas " +
                         formatCivil(message.local, ' ') + " wystąpił w strefie " + zone +
                         " dwukrotnie (cofnięcie zegarów); przyjęto późniejszy";
        read.messages.push_back(std::move(taken));
    }
    return read;
}

std::string checkMessageYear(std::string_view text, UnixMicros received)
{
    int year = utcYear(received);
    if (year >= minMessageYear && year <= maxMessageYear)
        return {};
    int writtenYear = 0;
    for (char c : text.substr(0, 4))
        writtenYear = writtenYear * 10 + (c - '0');
    std::string years = std::to_string(minMessageYear) + "–" + std::to_string(maxMessageYear);
    if (writtenYear < minMessageYear || writtenYear > maxMessageYear)
        return "czas „" + std::string(text) + "” ma rok spoza lat " + years;
    return "czas „" + std::string(text) + "” to w UTC " + formatUtcSecond(received) +
           ", rok spoza lat " + years;
}

SourceRead readCsvSource(const std::string &path)
{
    SourceRead read;
    std::optional<std::string> bytes = readSourceFile(path, read.error);
    if (!bytes)
        return read;
    return readCsvText(*bytes, path);
}

SourceRead readCsvText(std::string_view bytes, const std::string &path)
{
    SourceRead read;
    CsvParseResult csv = parseCsv(bytes);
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
            read.problems.push_back({where, counted(static_cast<std::int64_t>(record.fields.size()),
                                                    CountForms{"pole", "pola", "pól"}) +
                                                " zamiast " + std::to_string(header.size())});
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
        std::optional<ZonedMicros> received = parseZonedMicros(receivedAt);
        if (!received) {
            read.problems.push_back({where, "czas „" + receivedAt +
                                                "” nie jest czasem ISO 8601 z przesunięciem, "
                                                "np. 2022-03-27T23:59:58+02:00"});
            continue;
        }
        if (std::string reason = checkMessageYear(receivedAt, received->time); !reason.empty()) {
            read.problems.push_back({where, reason});
            continue;
        }
        taken.message.received = received->time;
        taken.shownOffsetSeconds = received->utcOffsetSeconds;
        taken.message.sender = record.fields[columns["sender"]];
        taken.message.text = storedSmsText(record.fields[columns["text"]]);
        taken.message.source = where;
        if (taken.message.sender.empty()) {
            read.problems.push_back({where, "brak nadawcy"});
            continue;
        }
        read.messages.push_back(std::move(taken));
    }
    return read;
}

SourceRead readAndroidBackupSource(const std::string &path)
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
        taken.message.text = storedSmsText(message.text);
        taken.message.source = where;
        read.messages.push_back(std::move(taken));
    }
    read.heading = "Kopia SMS Backup & Restore: odebrane SMS: " +
                   std::to_string(backup.received.size() + backup.problems.size()) +
                   "; pominięte jako nie odebrane: SMS " + std::to_string(backup.otherSms) +
                   ", MMS " + std::to_string(backup.mms);
    return read;
}

} // namespace server
