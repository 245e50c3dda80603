// The audit subcommand: after the stage, anyone holding the database and
// the stage's public key recomputes the chain over the stored reports and
// checks every stored link and receipt signature, so that a report added,
// dropped, changed or moved behind the server's back is found and named.
// The same for a published list (evidence/publiclist.hpp), without
// signatures; and for either, given the checkpoint published at the
// deadline, that the history up to it is the one signed then.
// auditChain is the check itself, for any rows of a chain (a database's, or
// a published list's).
#pragma once

#include "server/base/options.hpp"
#include "server/evidence/chain.hpp"
#include "server/evidence/keys.hpp"
#include "server/store/storage.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace server
{

// What auditChain found.
struct ChainAudit {
    std::int64_t reports = 0;         // rows with a report
    std::int64_t signedReports = 0;   // of them, with a stored signature
    std::int64_t unsignedReports = 0; // and without one
    // The first report that differs from the recomputed chain (or the
    // first number missing), and why, in Polish; none when all agree.
    std::optional<std::int64_t> differs;
    std::string reason;
    // Every report, by number, with the link recomputed from the chain's
    // start over the reports as they are (not the stored one): what a
    // checkpoint is compared with.
    std::vector<LinkedReport> recomputed;
};

// Recomputes the chain of the public `key` over `rows` (every number of the
// chain, in number order, as ReportStore::readChain gives them) and checks
// each row's stored link, the numbers' run from 1 to `lastNumberGiven`, and
// each stored signature against the report it is stored with.
ChainAudit auditChain(const KeyHandle &key, std::span<const ChainRow> rows,
                      std::int64_t lastNumberGiven);

// The first SMS report of `rows` that does not rest on the message it was
// read from among `messages` (the database's stored SMS messages): none is
// stored for it, or the stored one does not read as a report of its
// checksum, or was received at another time. An SMS report is unsigned
// when imported, so its message is all that stands behind it.
struct SmsFinding {
    std::optional<std::int64_t> number;
    std::string reason; // in Polish, naming the report
};
SmsFinding checkSmsReports(std::span<const ChainRow> rows,
                           std::span<const StoredSmsMessage> messages);

struct AuditConfig {
    std::string databasePath; // one of the database
    std::string listPath;     // and the published list
    std::string publicKeyPath;
    std::string checkpointPath; // empty: none to hold the chain against
    // The log's checkpoint the list's tree must make; --list only, empty: none.
    std::string logCheckpointPath;
};

// Reads the subcommand's arguments: --db FILE or --list FILE, --public-key
// FILE, --checkpoint FILE and, with --list, --log-checkpoint FILE.
ParsedConfig<AuditConfig> parseAuditConfig(std::span<const std::string> args);

// Audits the database as `config` says and gives the exit status: 0 when
// the chain is whole, 1 when a report differs (or the database has no chain
// of this key), 2 when the key or the database can't be read.
int auditDatabase(const AuditConfig &config);

// Audits the published list as `config` says, with the same statuses.
int auditList(const AuditConfig &config);

// Runs "zglos-serwer audit ..." with the arguments after the subcommand's
// name and gives the exit status: auditDatabase's or auditList's, or 2 for
// a usage error.
int runAudit(std::span<const std::string> args);

} // namespace server
