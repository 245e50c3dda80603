/*
 * Turns three kinds of input, a gammu inbox folder, a CSV file and an Android phone backup, into
 * messages with a UTC time in microseconds, a sender and a text less one final line feed. A
 * message that can't be used becomes a problem naming its file, or its file and line, and reading
 * goes on; a failure of the source as a whole sets `error`. The inbox is returned as a list, while
 * the two file formats share one shape: the file is mapped, its records are handed one by one to
 * `take`, and pages already read are given back on the way. The variants that read from memory run
 * the same stream functions and collect the messages.
 */
#include "server/sms/sources.hpp"

#include "server/base/csv.hpp"
#include "server/base/file.hpp"
#include "server/base/mappedfile.hpp"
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
    // NUL is valid UTF-8, so the test below would let it through.
    if (field.find('\0') != std::string_view::npos)
        return std::string("pole ") + name + " zawiera znak NUL, którego nie da się pokazać";
    if (!isValidUtf8(field))
        return std::string("pole ") + name + " nie jest tekstem UTF-8";
    return {};
}

// The year in UTC at `time`.
int utcYear(UnixMicros time)
{
    // Division truncates toward zero, so a negative time with a fraction needs one second less: -1
    // µs gives 0 - 1 = -1, which is in 1969, not 1970.
    std::int64_t seconds = time / 1'000'000 - (time % 1'000'000 < 0 ? 1 : 0);
    return civilFromSeconds(seconds).year;
}

} // namespace

// Each inbox message ends up either in `messages` or in `problems`, and the folder's own problems
// come first. The file name carries no zone, so `zone` decides which instant its time stands for.
SourceRead readInboxSource(const std::string &folder, const std::string &zone)
{
    InboxReadResult inbox = readGammuInbox(folder);
    SourceRead read;
    read.error = inbox.error;
    for (const InboxProblem &problem : inbox.problems)
        read.problems.push_back({problem.file, problem.reason});
    for (const InboxMessage &message : inbox.messages) {
        LocalTimeResolution time = resolveLocalTime(zone, message.local);
        // A time the clocks jumped over matches no instant, so there is nothing to store as the
        // time of receipt.
        if (time.kind == LocalTimeResolution::skipped) {
            read.problems.push_back({message.source, "czas z nazwy pliku, " +
                                                         formatCivil(message.local, ' ') +
                                                         ", nie istniał w strefie " + zone +
                                                         " (przestawienie zegarów)"});
            continue;
        }
        // The year is checked in UTC, after the zone is applied: a local time close to New Year
        // can fall in the neighbouring year.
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
        // The message is kept, and the doubt is added after any note the inbox reader already
        // made, so neither hides the other.
        if (time.kind == LocalTimeResolution::ambiguous)
            taken.note = (taken.note.empty() ? "" : taken.note + "; ") + "czas " +
                         formatCivil(message.local, ' ') + " wystąpił w strefie " + zone +
                         " dwukrotnie (cofnięcie zegarów); przyjęto późniejszy";
        read.messages.push_back(std::move(taken));
    }
    return read;
}

// Returns an empty string when the year in UTC is in range. `text` must already have been parsed
// as a time, since its first four characters are taken as digits without a check.
std::string checkMessageYear(std::string_view text, UnixMicros received)
{
    int year = utcYear(received);
    if (year >= minMessageYear && year <= maxMessageYear)
        return {};
    int writtenYear = 0;
    for (char c : text.substr(0, 4))
        writtenYear = writtenYear * 10 + (c - '0');
    std::string years = std::to_string(minMessageYear) + "–" + std::to_string(maxMessageYear);
    // Two wordings: when the written year itself is out of range, the text alone explains the
    // refusal. Otherwise only the offset moved it out, as 00:30 on 1 January at +02:00 is 22:30 of
    // the previous year in UTC, so the UTC time is shown too.
    if (writtenYear < minMessageYear || writtenYear > maxMessageYear)
        return "czas „" + std::string(text) + "” ma rok spoza lat " + years;
    return "czas „" + std::string(text) + "” to w UTC " + formatUtcSecond(received) +
           ", rok spoza lat " + years;
}

namespace
{

// How often a streaming reader gives back the pages it is done with.
constexpr std::size_t releaseStep = std::size_t(1) << 20;

// An overlong size is given only as "over the limit", because the CSV reader is told to stop at
// one byte past it: 65537 may stand for a text of any greater length.
std::string textTooLong(std::size_t size)
{
    return "tekst ma " +
           (size > maxSmsTextBytes ? "ponad " + std::to_string(maxSmsTextBytes)
                                   : std::to_string(size)) +
           " bajtów, a SMS ma najwyżej " + std::to_string(maxSmsTextBytes);
}

// The file at `path` mapped for a streaming read; nothing, with `error`
// saying why, when it can't be.
std::optional<MappedFile> mapSourceFile(const std::string &path, std::string &error)
{
    MappedOpen mapped = mapRegularFile(path, maxSourceFileSize);
    if (!mapped.file)
        error = "nie można wczytać " + path + ": " +
                describeReadFailure(mapped.failure, maxSourceFileSize);
    // The move is needed: a member of a local variable is not moved implicitly on return.
    return std::move(mapped.file);
}

// Hands the pages before each offset it is told back to `file`, a step at
// a time.
std::function<void(std::size_t)> releaser(MappedFile &file)
{
    // `last` belongs to the returned function and survives between calls, while `file` is held by
    // reference and must outlive it. With steps of 1048576 bytes, an offset of 600000 releases
    // nothing, 1100000 releases what lies before it, and the next release comes at 2148576 or
    // later.
    return [&file, last = std::size_t(0)](std::size_t offset) mutable {
        if (offset < last)
            last = 0; // the reader went back to the start for another pass
        if (offset >= last + releaseStep) {
            file.releaseBefore(offset);
            last = offset;
        }
    };
}

// Messages reach `take` while the file is still being read, so an error can be returned after some
// were handed over; a caller must look at `error` before keeping them. `doneBefore` may be empty.
SourceRead readCsvStream(std::string_view bytes, const std::string &path,
                         const SourceMessageTaker &take,
                         const std::function<void(std::size_t)> &doneBefore)
{
    SourceRead read;
    std::map<std::string, std::size_t> columns;
    std::size_t fields = 0;
    bool header = true;
    std::string fileName = std::filesystem::path(path).filename().string();
    auto takeRecord = [&](CsvRecord &&record) {
        // Called for every record, also those refused below, so that memory is given back however
        // many rows are bad. The fields are strings of their own and don't depend on the released
        // pages.
        if (doneBefore)
            doneBefore(record.end);
        // After a bad header the remaining records are passed over: looking up a missing column
        // with `columns[...]` would add it as index 0 and read the wrong field.
        if (!read.error.empty())
            return;
        if (header) {
            header = false;
            fields = record.fields.size();
            // Columns are found by name, so their order is free and extra ones are ignored. A name
            // that occurs twice keeps its last position.
            for (std::size_t i = 0; i < record.fields.size(); ++i)
                columns[record.fields[i]] = i;
            for (const char *name : {"received_at", "sender", "text"}) {
                if (!columns.contains(name) && read.error.empty())
                    read.error = path + ": brak kolumny " + name +
                                 " w nagłówku (potrzebne: received_at, sender, text)";
            }
            return;
        }
        std::string where = fileName + ":" + std::to_string(record.line);
        // Tested before the field count, which would otherwise report every blank line; a valid
        // row has at least the three required fields.
        if (record.fields.size() == 1 && record.fields[0].empty())
            return; // an empty line
        // This also keeps the indexes from the header within the row's bounds for all the lookups
        // below.
        if (record.fields.size() != fields) {
            read.problems.push_back({where, counted(static_cast<std::int64_t>(record.fields.size()),
                                                    CountForms{"pole", "pola", "pól"}) +
                                                " zamiast " + std::to_string(fields)});
            return;
        }
        // Comes before the UTF-8 check, since a field cut at the limit may end inside a character
        // and would be blamed for its encoding. `cut` with a text within the limit means that
        // another field was too long.
        if (const std::string &text = record.fields[columns["text"]];
            record.cut || text.size() > maxSmsTextBytes) {
            read.problems.push_back(
                {where, text.size() > maxSmsTextBytes
                            ? textTooLong(text.size())
                            : "pole dłuższe niż " + std::to_string(maxSmsTextBytes) + " bajtów"});
            return;
        }
        std::string unstorable;
        for (const char *name : {"received_at", "sender", "text"}) {
            if (unstorable.empty())
                unstorable = checkStorableText(record.fields[columns[name]], name);
        }
        if (!unstorable.empty()) {
            read.problems.push_back({where, unstorable});
            return;
        }
        SourceMessage taken;
        const std::string &receivedAt = record.fields[columns["received_at"]];
        std::optional<ZonedMicros> received = parseZonedMicros(receivedAt);
        if (!received) {
            read.problems.push_back({where, "czas „" + receivedAt +
                                                "” nie jest czasem ISO 8601 z przesunięciem, "
                                                "np. 2022-03-27T23:59:58+02:00"});
            return;
        }
        // Must follow the successful parse, which `checkMessageYear` relies on.
        if (std::string reason = checkMessageYear(receivedAt, received->time); !reason.empty()) {
            read.problems.push_back({where, reason});
            return;
        }
        taken.message.received = received->time;
        taken.shownOffsetSeconds = received->utcOffsetSeconds;
        taken.message.sender = std::move(record.fields[columns["sender"]]);
        taken.message.text = storedSmsText(record.fields[columns["text"]]);
        taken.message.source = where;
        if (taken.message.sender.empty()) {
            read.problems.push_back({where, "brak nadawcy"});
            return;
        }
        take(std::move(taken));
    };
    // One byte over the limit tells a text that is too long from one that
    // just fits.
    std::string error = readCsvRecords(bytes, maxSmsTextBytes + 1, takeRecord);
    // The reader's own error replaces one about a missing column. `header` still being set means
    // that not a single record arrived.
    if (!error.empty())
        read.error = path + ": " + error;
    else if (header && read.error.empty())
        read.error = path + ": plik jest pusty, brak wiersza nagłówka";
    // A file that can't be read says only why: its rows are not listed.
    if (!read.error.empty())
        read.problems.clear();
    return read;
}

// Works as the CSV stream does: messages go to `take` at once, and a later error makes those
// already handed over void for the caller.
SourceRead readAndroidBackupStream(std::string_view bytes, const std::string &path,
                                   const SourceMessageTaker &take,
                                   const std::function<void(std::size_t)> &doneBefore)
{
    // 2000-01-01T00:00:00Z and 2100-01-01T00:00:00Z, as milliseconds.
    constexpr std::int64_t earliestMillis = 946684800000, laterThanAllMillis = 4102444800000;
    SourceRead read;
    std::string fileName = std::filesystem::path(path).filename().string();
    std::size_t received = 0;
    auto takeMessage = [&](BackupMessage &&message) {
        // Counts messages refused below as well, for the heading: 10 handed over, 2 of them with a
        // bad time, and 3 problems from the backup reader give 13 received.
        ++received;
        std::string where = fileName + ":" + std::to_string(message.line);
        // The bounds are compared in milliseconds, before the multiplication by 1000 below, which
        // they also keep far from overflowing 64 bits.
        if (message.receivedMillis < earliestMillis ||
            message.receivedMillis >= laterThanAllMillis) {
            read.problems.push_back(
                {where, "czas " + std::to_string(message.receivedMillis) + " ms ma rok spoza lat " +
                            std::to_string(minMessageYear) + "–" + std::to_string(maxMessageYear)});
            return;
        }
        if (message.text.size() > maxSmsTextBytes) {
            read.problems.push_back({where, textTooLong(message.text.size())});
            return;
        }
        SourceMessage taken;
        taken.message.sender = std::move(message.sender);
        taken.message.received = message.receivedMillis * 1000;
        taken.message.text = storedSmsText(message.text);
        taken.message.source = where;
        take(std::move(taken));
    };
    AndroidBackupRead backup = readAndroidBackup(bytes, {takeMessage, doneBefore});
    if (!backup.error.empty()) {
        read.error = path + ": " + backup.error;
        read.problems.clear();
        return read;
    }
    // The backup's own problems come before those found here, as the
    // lines they name are not in order anyway.
    std::vector<SourceProblem> problems;
    for (const BackupProblem &problem : backup.problems)
        problems.push_back({fileName + ":" + std::to_string(problem.line), problem.reason});
    problems.insert(problems.end(), read.problems.begin(), read.problems.end());
    read.problems = std::move(problems);
    read.heading = "Kopia SMS Backup & Restore: odebrane SMS: " +
                   std::to_string(received + backup.problems.size()) +
                   "; pominięte jako nie odebrane: SMS " + std::to_string(backup.otherSms) +
                   ", MMS " + std::to_string(backup.mms);
    return read;
}

// The returned function keeps a reference, so `read` must stay alive and in place as long as it is
// used.
SourceMessageTaker collectInto(SourceRead &read)
{
    return [&read](SourceMessage &&message) { read.messages.push_back(std::move(message)); };
}

} // namespace

// The mapping lives until the stream function returns, which is long enough: the bytes are only
// viewed, and what goes to `take` owns its strings.
SourceRead readCsvSource(const std::string &path, const SourceMessageTaker &take)
{
    SourceRead read;
    std::optional<MappedFile> file = mapSourceFile(path, read.error);
    if (!file)
        return read;
    return readCsvStream(file->bytes(), path, take, releaser(*file));
}

// `path` is not opened, it only names the source in messages and problems. With no mapping behind
// `bytes` there are no pages to give back, hence the empty last argument.
SourceRead readCsvText(std::string_view bytes, const std::string &path)
{
    SourceRead collected;
    SourceRead read = readCsvStream(bytes, path, collectInto(collected), {});
    // Rows collected before an error are dropped, so a result with an error never holds part of a
    // file.
    read.messages =
        read.error.empty() ? std::move(collected.messages) : std::vector<SourceMessage>{};
    return read;
}

SourceRead readAndroidBackupSource(const std::string &path, const SourceMessageTaker &take)
{
    SourceRead read;
    std::optional<MappedFile> file = mapSourceFile(path, read.error);
    if (!file)
        return read;
    return readAndroidBackupStream(file->bytes(), path, take, releaser(*file));
}

// The counterpart of `readCsvText` for a backup: the same collecting, and the same dropping of
// messages when the backup turns out unreadable.
SourceRead readAndroidBackupText(std::string_view bytes, const std::string &path)
{
    SourceRead collected;
    SourceRead read = readAndroidBackupStream(bytes, path, collectInto(collected), {});
    read.messages =
        read.error.empty() ? std::move(collected.messages) : std::vector<SourceMessage>{};
    return read;
}

} // namespace server
