// The chain's rows: the key the database is chained under and each
// report's link and signature, written in the report's own transaction by a
// ChainWriter, and read whole for an audit. Included only inside
// server/store/.
#pragma once

#include "server/base/workpool.hpp"
#include "server/evidence/keys.hpp"
#include "server/evidence/receipt.hpp"
#include "server/evidence/signingkey.hpp"
#include "server/store/sqlite.hpp"
#include "server/store/statement.hpp"
#include "server/store/storage.hpp"
#include "server/store/treerows.hpp"

#include <cassert>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace server
{

// The chain's end as the open write transaction sees it: another process
// (import-sms beside serve) may have extended it since this one's last
// commit, so every transaction looks whether it did (KnownChainEnd).
struct ChainTail {
    std::string keyIdentifier; // empty when the database has no chain
    std::string link;          // the last link, or the chain's first value
    std::int64_t number = 0;   // the last linked report's number; 0 for none
    // The number the next report inserted will get: the last one given
    // (AUTOINCREMENT's), plus one.
    std::int64_t nextNumber = 1;
};

// The chain's end as this connection's last write left it, with the
// database's data_version then. Only another connection's commit changes
// that number (import-sms beside serve, an edit behind the server's back):
// while it reads the same, the end is still this one, and a write need not
// read it from the file again.
struct KnownChainEnd {
    std::int64_t dataVersion = 0;
    ChainTail tail;
    TreeEdge edge;
};

// The statements every write runs to extend the chain, prepared once a
// connection: preparing them again at each commit cost more than running
// them.
struct ChainStatements {
    explicit ChainStatements(sqlite3 *database)
        : tail(database, "SELECT key_id, (SELECT link FROM report_links "
                         "ORDER BY number DESC LIMIT 1), (SELECT max(number) FROM report_links), "
                         "(SELECT seq FROM sqlite_sequence WHERE name = 'reports') FROM chain_key"),
          insert(database, "INSERT INTO report_links (number, link, signature) VALUES (?, ?, ?)"),
          dataVersion(database, "PRAGMA data_version"), tree(database)
    {
    }

    // SQLITE_OK once all are prepared.
    int prepared() const
    {
        for (int result :
             {tail.prepared(), insert.prepared(), dataVersion.prepared(), tree.prepared()}) {
            if (result != SQLITE_OK)
                return result;
        }
        return SQLITE_OK;
    }

    Statement tail;
    Statement insert;
    Statement dataVersion;
    TreeStatements tree;
    // Kept by a write that committed on a chained database; none after one
    // that failed, or before the first.
    std::optional<KnownChainEnd> known;
};

// Extends the chain and the log's tree, within one write transaction, by
// each report stored in it, and signs the report's receipt when it has the
// chain's key. A report's link follows from the one before, its leaf and
// signature from the report alone: the links and the tree's nodes are made
// as the reports are stored, and the signatures, the costly part, by the
// signing pool's threads meanwhile, under the numbers the reports will be
// given (signAhead), so that the writer's thread spends its time on the
// rows. Those numbers are read in the same write transaction, so they come
// true but in a file edited behind the server's back; a report whose number
// came out otherwise is signed again as the transaction ends. The link
// rows, with their signatures, go in then.
class ChainWriter
{
public:
    // `key` may be null; it signs only when `keyIdentifier` names it.
    // `signers`, when given, shares the signing.
    ChainWriter(ChainStatements &statements, const SigningKey *key, std::string_view keyIdentifier,
                WorkPool *signers = nullptr);
    // Waits for the signing started ahead, which uses this object.
    ~ChainWriter();
    ChainWriter(const ChainWriter &) = delete;
    ChainWriter &operator=(const ChainWriter &) = delete;

    // SQLITE_OK when ready.
    int ready() const { return result_; }

    // Starts signing, on the signing pool, the receipts of `reports` as the
    // next reports stored, numbered from the tail's next number on. Once,
    // before the first link; nothing without a pool or a key.
    void signAhead(std::span<const NewReport> reports);

    // Links the report just stored as `number`; its row, and its receipt,
    // are made by seal.
    int link(std::int64_t number, const NewReport &report);

    // Signs what was linked and stores the link rows; once, before the
    // transaction commits.
    int seal();

    // Keeps the chain's end in the statements for the next write; once the
    // transaction has committed.
    void keepEnd();

    // Once sealed, the receipt's code of each report linked, in the order
    // linked; empty for a report that was not signed.
    const std::vector<std::string> &codes() const { return codes_; }

private:
    // A report linked and not yet sealed; no link when the database has no
    // chain.
    struct Linked {
        ReceiptFacts facts;
        std::optional<std::string> link;
    };

    // A receipt as signed.
    struct Signed {
        std::string signature;
        std::string code;
    };

    bool signs() const;
    Signed signedReceipt(const ReceiptFacts &facts) const;
    // The receipts of what was linked, taken from signAhead's where their
    // facts came true and made now where not.
    std::vector<Signed> signLinked();

    ChainStatements &statements_;
    Statement &insert_;
    TreeStatements &tree_;
    const SigningKey *key_;
    std::string_view keyIdentifier_;
    WorkPool *signers_;
    std::int64_t dataVersion_ = 0; // as this transaction began
    ChainTail tail_;
    TreeEdge edge_; // read with the tail, in the same transaction
    std::vector<Linked> linked_;
    std::vector<ReceiptFacts> ahead_; // what signAhead signs, in order
    std::vector<Signed> signedAhead_; // ahead_'s receipts, once the pool finishes
    bool signingAhead_ = false;       // the pool's loop is under way
    std::vector<std::string> codes_;
    int result_ = SQLITE_OK;
};

// One write transaction that extends the chain: the write lock taken and
// the chain's end known as it begins (another process may have extended the
// chain since this one's last commit), rolled back when it goes unless
// committed. Every write that stores a report is one.
class ChainedWrite
{
public:
    ChainedWrite(sqlite3 *database, ChainStatements &statements, const SigningKey *key,
                 std::string_view keyIdentifier, WorkPool *signers = nullptr);
    ChainedWrite(const ChainedWrite &) = delete;
    ChainedWrite &operator=(const ChainedWrite &) = delete;

    // SQLITE_OK once begun with the chain's end read, else why not.
    int began() const { return began_; }

    // What links each report stored in it; only once began.
    ChainWriter &chain()
    {
        assert(chain_);
        return *chain_;
    }

    // SQLITE_OK once the chain is sealed and the transaction committed;
    // otherwise it is rolled back when it goes.
    int commit()
    {
        int sealed = chain().seal();
        int result = sealed != SQLITE_OK ? sealed : transaction_.commit();
        if (result == SQLITE_OK)
            chain().keepEnd();
        return result;
    }

private:
    Transaction transaction_;
    std::optional<ChainWriter> chain_;
    int began_;
};

// ReportStore::startChain within the open write transaction, for the key
// `identifier`: SQLITE_OK with `start` filled in, or why it failed.
int startChainIn(sqlite3 *database, ChainStatements &statements, const std::string &identifier,
                 ChainStart &start);

// ReportStore::readChain.
ChainRead readChainOf(sqlite3 *database);

// ReportStore::readChainKey.
ChainKeyRead readChainKeyOf(sqlite3 *database);

} // namespace server
