// The reports database: one SQLite file, with its write-ahead log (-wal)
// and the log's index (-shm) beside it, that keeps every report the server
// has acknowledged and every SMS message imported. It runs in WAL mode with
// synchronous=FULL, so that a committed report survives a crash or a power
// cut, and reports are only ever appended: triggers refuse to change or
// delete one. The schema's version is kept in PRAGMA user_version and
// brought up to date on opening. ReportStore is the only way to it: no other
// part knows it is SQLite, and every failure it reports is a Polish
// sentence in the `error` of what it gives back (empty when none).
//
// Once serve has opened it with a receipt key, the database has a chain
// (evidence/chain.hpp) under that key for good: every report stored from
// then on, by whatever program, gets its link in the commit that stores it,
// and, when the store holds the key, its receipt's signature.
#pragma once

#include "server/base/clock.hpp"
#include "server/evidence/chain.hpp"
#include "server/evidence/keys.hpp"
#include "server/evidence/signingkey.hpp"
#include "server/sms/message.hpp"
#include "server/store/figures.hpp"
#include "server/store/filewatch.hpp"
#include "server/store/records.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace server
{

class WorkPool;

// The schema version this program writes; a newer database is refused.
inline constexpr int currentSchemaVersion = 5;

enum class OpenMode {
    readWrite,         // creates the file when missing and brings its schema up to date
    readWriteExisting, // the same for a database that exists; never creates one
    readOnly,          // an existing database of the current schema; never writes
};

// How the store holds its connection and knows its file; its own business.
struct DatabaseCloser {
    void operator()(sqlite3 *database) const;
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;

struct OpenedStore;
struct WriteStatements;

class ReportStore
{
public:
    // How long a writer waits for another one by default: longer than an
    // import's transaction or a batch's commit by far.
    static constexpr std::chrono::milliseconds defaultLockWait = std::chrono::seconds(5);

    // Opens the database at `path`. The reasons it gives apart: a missing
    // folder or file, no permission, a file that is not a database or not
    // this program's, and a schema newer than this program knows. A write
    // that finds another writer (the server, an import) busy with the file
    // waits for it up to `lockWait` before it gives up.
    static OpenedStore open(const std::string &path, OpenMode mode,
                            std::chrono::milliseconds lockWait = defaultLockWait);

    ReportStore(ReportStore &&) noexcept;
    ReportStore &operator=(ReportStore &&) noexcept;
    ~ReportStore();

    // The path the database was opened from.
    const std::string &path() const { return file_.path(); }

    // Makes the database's chain the chain of `key` and keeps the key to
    // sign every report stored from now on. A database without a chain
    // gets one, in one transaction, over the reports it holds, in number
    // order and unsigned (nothing stored changes); one chained under another
    // key is refused, naming both keys.
    ChainStart startChain(KeyHandle key);

    // Stores `reports` in one transaction and gives each its number. Either
    // all of them are durably stored when this returns, or none is and
    // `error` says why (a full disk, a read-only file, ...).
    AppendResult appendReports(std::span<const NewReport> reports);

    // Stores a batch in one transaction, all of it or nothing: its reports,
    // and its SMS messages as storeSmsMessages would.
    BatchResult commit(const WriteBatch &batch);

    // Stores the messages not stored before (sameSmsWindow), and a report
    // for each new one that reads as a report. It commits in short transactions and pauses after
    // each, so that the server, writing to the same file, never waits long
    // for its turn; a message is stored whole with its report or not at
    // all. On failure, `added` and `reportNumbers` cover the messages
    // committed before it, in order, and the rest were not stored.
    SmsStoreResult storeSmsMessages(std::span<const SmsMessage> messages);

    // Every report, in the order of isReportedEarlier.
    ReadResult readReports();

    // Every report, in the order of their numbers: the quickest read of all,
    // for callers that order or pick reports themselves.
    ReadResult readReportsByNumber();

    // Every stored SMS message.
    SmsReadResult readSmsMessages();

    // The chain as stored, from one state of the database.
    ChainRead readChain();

    // Only the key of the chain, without reading its reports.
    ChainKeyRead readChainKey();

    // Every report and SMS message, from one state of the database.
    ExportRead readForExport();

    // The log's tree (treerows.hpp) as stored now: its size and root; or,
    // with `size`, the root of its first `size` leaves (refused when the
    // stored tree is smaller). A database without a chain has the empty tree.
    TreeHeadRead readTreeHead(std::optional<std::uint64_t> size = std::nullopt);

    // The consistency proof from the tree of `oldSize` leaves to that of
    // `newSize`; refused when the stored tree is smaller than `newSize` or
    // oldSize > newSize.
    ConsistencyRead readConsistencyProof(std::uint64_t oldSize, std::uint64_t newSize);

    // The leaf and the audit path of report `number` in the tree of `size`
    // leaves (0: the tree as stored now), from one state of the database.
    InclusionRead readInclusion(std::int64_t number, std::uint64_t size);

    // Keeps a checkpoint signed over the tree of `size` leaves; one a size,
    // and a second one of a size already kept is refused. Empty or why not.
    std::string storeCheckpoint(std::uint64_t size, std::string_view note, UnixMicros signedAt);

    // Keeps `witness`'s cosignature line for the checkpoint of `size`, in
    // place of one it gave before. Empty or why not.
    std::string storeCosignature(std::uint64_t size, std::string_view witness,
                                 std::string_view line);

    // The checkpoint of the largest tree kept, with its cosignatures; or
    // the one of `size` when given.
    CheckpointRead readCheckpoint(std::optional<std::uint64_t> size = std::nullopt);

    // Counts into `tally` the reports and SMS messages stored since it last
    // counted, read in one read transaction; on failure `tally` is left as
    // it was and the reason given. The first call reads the whole database,
    // each later one only the rows stored since.
    std::string tallyNewRows(FigureTally &tally, UnixMicros now);

    // The HTTPS reports in the database, on time and late, for the
    // stored-report counters to start from.
    StoredCounts countHttpsReports(std::optional<std::int64_t> deadlineSeconds);

    // A commit that changes nothing, to learn whether the database takes
    // writes: the schema version is written back as it is, which still
    // appends to the log and flushes it like a report would. Empty or the
    // reason.
    std::string probeWrite();

    // Empty while the path still names the file the database was opened
    // from, and its -wal and -shm the ones opened with it; otherwise a
    // Polish sentence that says which file and what became of it (deleted,
    // or another file put in its place). Three stat calls: cheap enough to
    // ask before every acknowledged commit. A database whose file or log is
    // gone from its path still takes writes, into a file nobody will ever
    // read.
    std::string checkFile() const;

    // What SQLite's own integrity check finds wrong in the database's pages
    // (a page overwritten or lost, an index that no longer matches its
    // table): empty when nothing, otherwise a Polish sentence with its
    // first findings, or why the check could not go through the file.
    // Reads every page; for audits, not for every request.
    std::string checkIntegrity();

    // Copies every commit in the log the connection holds into the main
    // file, for when the -wal or -shm at the path is no longer that log or
    // its index: the commits there would be lost with the process. Empty
    // once all of them are in the main file, or the reason (readers still
    // on an older state, a disk error); nothing is done while the main file
    // itself is not in place, as the log at the path then holds the most.
    LogSave saveLog();

    // Whether the database's path still names the main file it was opened
    // from (the -wal and -shm aside).
    bool mainFileInPlace() const;

    // Copies the database as this connection sees it, the main file it
    // holds open and every commit in the log it holds, into a new file
    // beside the path, `<path>.uratowana-<time>` (`now`, in UTC, to the
    // second), flushed to disk with its folder. For when the main file is
    // gone from its path or replaced: what was acknowledged then lives only
    // in the files this process holds open, and goes when it ends. The copy
    // is a whole database on its own, page for page the open one, to be put
    // at the path in its place with no -wal or -shm beside it.
    RescuedCopy rescueCopy(UnixMicros now);

    // The sizes of the database's files and of the file system holding them.
    DiskFigures diskFigures() const;

private:
    ReportStore(Database database, FileWatch file);
    friend sqlite3 *connectionOf(ReportStore &store);
    // The statements every write runs, prepared on this connection at its
    // first write; SQLite's result code.
    int preparedStatements(WriteStatements *&statements);
    // Stores `reports` and then `messages` in one chained write.
    BatchResult storeBatch(std::span<const NewReport> reports,
                           std::span<const SmsMessage> messages);
    // The key that signs the reports stored; null before startChain.
    const SigningKey *signingKey() const { return receiptKey_ ? &*receiptKey_ : nullptr; }

    Database database_;
    FileWatch file_;
    std::optional<SigningKey> receiptKey_; // none until startChain
    std::string receiptKeyId_;             // its identifier
    std::unique_ptr<WorkPool> signers_;    // share the signing of a write's receipts; once a key
    // After database_, so that its statements are finalized first.
    std::unique_ptr<WriteStatements> statements_;
};

struct OpenedStore {
    std::optional<ReportStore> store; // none when the database could not be opened
    std::string error;                // a Polish sentence that says why, naming the path
};

// The store's own connection, for the store's code and its tests.
sqlite3 *connectionOf(ReportStore &store);

} // namespace server
