// The reports database: one SQLite file that keeps every report the server
// has acknowledged. It runs in WAL mode with synchronous=FULL, so that a
// committed report survives a crash or a power cut, and reports are only
// ever appended: triggers refuse to change or delete one. The schema's
// version is kept in PRAGMA user_version and brought up to date on opening.
#pragma once

#include "server/base/clock.hpp"
#include "server/sms/smstext.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace server
{

// The schema version this program writes; a newer database is refused.
inline constexpr int currentSchemaVersion = 2;

enum class Channel { https, sms };

// "https" or "sms", as stored and exported.
std::string_view channelName(Channel channel);

// A report about to be stored.
struct NewReport {
    std::string sha256;        // 64 lowercase hexadecimal digits
    UnixMicros received = 0;   // when the server took it in
    std::string clientAddress; // the contestant's address, for https
    Channel channel = Channel::https;
};

// A stored report and the number it was given.
struct StoredReport {
    std::int64_t number = 0;
    NewReport report;
};

// The order of reports: by the time received, then by number, the order in
// which they were stored. The earliest report of a checksum is the first in
// it, and readReports gives every report in it.
inline bool isReportedEarlier(const StoredReport &a, const StoredReport &b)
{
    return a.report.received != b.report.received ? a.report.received < b.report.received
                                                  : a.number < b.number;
}

struct DatabaseCloser {
    void operator()(sqlite3 *database) const;
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;

enum class OpenMode {
    readWrite,         // creates the file when missing and brings its schema up to date
    readWriteExisting, // the same for a database that exists; never creates one
    readOnly,          // an existing database of the current schema; never writes
};

// The file a database was opened from: the path it was named by and the
// file (device and inode) the path named then.
struct DatabaseFile {
    std::string path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

struct OpenedDatabase {
    Database database; // empty when the database could not be opened
    std::string error; // a Polish sentence that says why, naming the path
    DatabaseFile file; // the file SQLite has open, when opened
};

// Opens the database at `path`. The reasons it gives apart: a missing folder
// or file, no permission, a file that is not a database or not this
// program's, and a schema newer than this program knows.
OpenedDatabase openDatabase(const std::string &path, OpenMode mode);

// Empty while `file.path` still names the file the database was opened
// from; otherwise a Polish sentence that says what became of it (deleted,
// or another file put in its place). One stat call: cheap enough to ask
// before every acknowledged commit. A database whose file is gone from its
// path still takes writes, into a file nobody will ever read.
std::string checkDatabaseFile(const DatabaseFile &file);

struct AppendResult {
    std::vector<std::int64_t> numbers; // one a report, in order; empty on failure
    std::string error;                 // empty when every report was stored
};

// Stores `reports` in one transaction and gives each its number. Either all
// of them are durably stored when this returns, or none is and `error` says
// why (a full disk, a read-only file, ...).
AppendResult appendReports(sqlite3 *database, std::span<const NewReport> reports);

struct ReadResult {
    std::vector<StoredReport> reports;
    std::string error;
};

// Every report, in the order of isReportedEarlier.
ReadResult readReports(sqlite3 *database);

// Every report, in the order of their numbers: the quickest read of all,
// for callers that order or pick reports themselves.
ReadResult readReportsByNumber(sqlite3 *database);

// SMS messages taken in by import-sms. Every message is kept, report or not,
// so that an organizer can see what arrived; a message that reads as a report
// also becomes a report on channel sms, its client address the sender.

struct SmsMessage {
    std::string sender;
    UnixMicros received = 0; // the time the inbox or phone took it in
    std::string text;        // UTF-8
    std::string source;      // where it was read, such as an inbox file's name
    SmsReading reading = SmsReading::notReport;
    std::int64_t statedTime = 0; // a report's own time, as the contestant's program wrote it
    std::string sha256;          // a report's checksum, 64 lowercase hexadecimal digits
};

struct StoredSmsMessage {
    SmsMessage message;
    std::int64_t reportNumber = 0; // the report it became; 0 when none
};

struct SmsStoreResult {
    // One a message, in order: true when it was stored now, false when the
    // same sender, time received and text were stored before.
    std::vector<bool> added;
    std::vector<std::int64_t> reportNumbers; // one a message; 0 for none or known
    std::string error; // when set, the messages after those above were not stored
};

// Stores the messages not stored before (a message is known by its sender,
// time received and text), and a report for each new one that reads as a
// report. It commits in short transactions and pauses after each, so that
// the server, writing to the same file, never waits long for its turn; a
// message is stored whole with its report or not at all. On failure,
// `added` and `reportNumbers` cover the messages committed before it, in
// order, and the rest were not stored.
SmsStoreResult storeSmsMessages(sqlite3 *database, std::span<const SmsMessage> messages);

struct SmsReadResult {
    std::vector<StoredSmsMessage> messages; // in the order of the time received
    std::string error;
};

// Every stored SMS message.
SmsReadResult readSmsMessages(sqlite3 *database);

// Starts a read transaction, so that the reads up to endReading see one
// state of the database while the server goes on writing; empty or a reason.
std::string beginReading(sqlite3 *database);
void endReading(sqlite3 *database);

// A commit that changes nothing, to learn whether the database takes
// writes: the schema version is written back as it is, which still appends
// to the log and flushes it like a report would. Empty or the reason.
std::string probeWrite(sqlite3 *database);

} // namespace server
