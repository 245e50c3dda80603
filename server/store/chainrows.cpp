/*
 * Extends a chain of links over the stored reports inside a write transaction, and reads it back
 * whole. ChainedWrite begins the transaction and builds a ChainWriter, which takes the chain's end
 * from the shared statements or else from the database. The order is then signAhead, link for each
 * stored report, seal, commit and keepEnd; the receipt codes exist only after seal. The writing
 * functions hand back SQLite result codes, with SQLITE_DONE turned into SQLITE_OK where it means
 * success.
 */
#include "server/store/chainrows.hpp"

#include "server/base/clock.hpp"
#include "server/evidence/chain.hpp"
#include "server/evidence/receipt.hpp"
#include "server/store/sqlite.hpp"

#include <cassert>
#include <span>
#include <utility>
#include <vector>

namespace server
{

namespace
{

// A database without a chain has no chain_key row: the step ends at SQLITE_DONE and the tail keeps
// its defaults, which counts as success. With a key but no links yet, the link is the first value
// made from the key. The next number comes from the sequence, not from the last link: a sequence
// at 7 gives 8 even when the last linked report is 5.
int readChainTail(ChainStatements &statements, ChainTail &tail)
{
    tail = {};
    Statement &select = statements.tail;
    int result = select.step();
    if (result == SQLITE_ROW) {
        tail.keyIdentifier = select.text(0);
        tail.link = select.isNull(1) ? firstLink(tail.keyIdentifier) : select.text(1);
        tail.number = select.integer(2);
        tail.nextNumber = select.integer(3) + 1;
    }
    // The statement is shared by the connection's writes: without the reset its read would stay
    // open and the next step would go on from this row.
    select.reset();
    return result == SQLITE_ROW || result == SQLITE_DONE ? SQLITE_OK : result;
}

int readDataVersion(ChainStatements &statements, std::int64_t &version)
{
    Statement &select = statements.dataVersion;
    int result = select.step();
    if (result == SQLITE_ROW)
        version = select.integer(0);
    select.reset();
    return result == SQLITE_ROW ? SQLITE_OK : result;
}

// The reports stored so far, in number order, as the chain signs them.
int readChainFacts(sqlite3 *database, std::vector<ReceiptFacts> &facts)
{
    Statement select(database,
                     "SELECT number, received_us, channel, sha256 FROM reports ORDER BY number");
    int result = select.step();
    for (; result == SQLITE_ROW; result = select.step())
        facts.push_back({select.integer(0), select.integer(1), select.text(2), select.text(3)});
    return result == SQLITE_DONE ? SQLITE_OK : result;
}

// Links `facts`, the reports stored before the chain, from the chain's
// first value; no signatures, as none of them was signed when stored.
int linkStoredReports(sqlite3 *database, std::string_view keyIdentifier,
                      std::span<const ReceiptFacts> facts)
{
    std::vector<std::string> links = extendChain(keyIdentifier, firstLink(keyIdentifier), facts);
    Statement insert(database, "INSERT INTO report_links (number, link) VALUES (?, ?)");
    int result = insert.prepared();
    for (std::size_t i = 0; result == SQLITE_OK && i < facts.size(); ++i) {
        insert.bind(1, facts[i].number);
        insert.bind(2, links[i]);
        result = insert.step();
        if (result == SQLITE_DONE)
            result = insert.reset();
    }
    return result;
}

std::string otherKeyProblem(std::string_view stored, std::string_view given)
{
    return "baza ma łańcuch zgłoszeń klucza " + std::string(stored) + " (odcisk " +
           keyFingerprint(stored) + "), a --receipt-key to klucz " + std::string(given) +
           " (odcisk " + keyFingerprint(given) +
           "); podpisywanie innym kluczem zerwałoby łańcuch, który mógł już zostać "
           "opublikowany: podaj klucz, z którym baza działała";
}

} // namespace

ChainWriter::ChainWriter(ChainStatements &statements, const SigningKey *key,
                         std::string_view keyIdentifier, WorkPool *signers)
    : statements_(statements), insert_(statements.insert), tree_(statements.tree), key_(key),
      keyIdentifier_(keyIdentifier), signers_(signers)
{
    // Taken, so that a write that fails leaves none behind.
    std::optional<KnownChainEnd> known = std::exchange(statements.known, std::nullopt);
    // Read inside the write transaction, where no other connection can commit, so the version
    // holds until this write ends.
    result_ = readDataVersion(statements, dataVersion_);
    if (result_ != SQLITE_OK)
        return;
    if (known && known->dataVersion == dataVersion_) {
        tail_ = std::move(known->tail);
        edge_ = std::move(known->edge);
        return;
    }
    result_ = readChainTail(statements, tail_);
    if (result_ == SQLITE_OK && !tail_.keyIdentifier.empty())
        result_ = edge_.read(tree_);
}

// The version read as the transaction began still fits after its commit, since a connection's own
// commits leave its data_version unchanged.
void ChainWriter::keepEnd()
{
    // A database without a chain has no end to keep; one chained later
    // (startChain) is read anew.
    if (!tail_.keyIdentifier.empty())
        statements_.known = KnownChainEnd{dataVersion_, tail_, edge_};
}

// With a key other than the chain's, or with none, reports are still linked but go unsigned.
bool ChainWriter::signs() const
{
    return key_ != nullptr && !tail_.keyIdentifier.empty() && tail_.keyIdentifier == keyIdentifier_;
}

// The tail moves on only after the tree has taken the leaf, so a failed append leaves tail_ at the
// report before. Once report 8 is linked, the tail's number is 8 and its next number 9. Without a
// chain the report is still listed, with no link, so that codes keeps one entry per report.
int ChainWriter::link(std::int64_t number, const NewReport &report)
{
    Linked linked{
        {number, report.received, std::string(channelName(report.channel)), report.sha256},
        std::nullopt};
    if (!tail_.keyIdentifier.empty()) {
        // The chain grows at its end only: a link over an earlier number
        // would make every later link, and every receipt, wrong.
        assert(number > tail_.number);
        // The link and the log's leaf are made of the same text.
        std::string text = receiptText(tail_.keyIdentifier, linked.facts);
        linked.link = nextLinkOfText(tail_.link, text);
        if (int result = edge_.append(tree_, text); result != SQLITE_OK)
            return result;
        tail_.link = *linked.link;
        tail_.number = number;
        tail_.nextNumber = number + 1;
    }
    linked_.push_back(std::move(linked));
    return SQLITE_OK;
}

ChainWriter::~ChainWriter()
{
    // Still set when the write is given up before seal; signLinked clears it otherwise. The pool's
    // threads write into signedAhead_, so the members must not go before they are done.
    if (signingAhead_)
        signers_->finish();
}

void ChainWriter::signAhead(std::span<const NewReport> reports)
{
    assert(linked_.empty() && ahead_.empty());
    if (signers_ == nullptr || !signs() || reports.empty())
        return;
    ahead_.reserve(reports.size());
    // With 41 as the last number given, three reports are signed as 42, 43 and 44. The facts must
    // equal those that link makes, or signLinked signs the report again.
    std::int64_t number = tail_.nextNumber;
    for (const NewReport &report : reports)
        ahead_.push_back(
            {number++, report.received, std::string(channelName(report.channel)), report.sha256});
    // Sized before the pool starts, so that each call fills a slot of its own and the vector does
    // not move under the threads.
    signedAhead_.resize(ahead_.size());
    signers_->start(ahead_.size(),
                    [this](std::size_t i) { signedAhead_[i] = signedReceipt(ahead_[i]); });
    signingAhead_ = true;
}

ChainWriter::Signed ChainWriter::signedReceipt(const ReceiptFacts &facts) const
{
    // The receipt's text names the key by keyIdentifier_, which is the
    // chain's: the same bytes signReceipt signs.
    std::string signature = key_->sign(receiptText(keyIdentifier_, facts));
    std::string code = receiptCode(facts, signature);
    return {std::move(signature), std::move(code)};
}

std::vector<ChainWriter::Signed> ChainWriter::signLinked()
{
    std::vector<Signed> receipts(linked_.size());
    if (!signs())
        return receipts;
    if (signingAhead_) {
        signers_->finish();
        signingAhead_ = false;
    }
    // Signed ahead under a number that did not come true: signed again.
    std::vector<std::size_t> toSign;
    // The two lists are matched by position. If 42 and 43 were signed ahead but 42 and 44 were
    // stored, the first receipt is taken over and only the second is signed again.
    for (std::size_t i = 0; i < linked_.size(); ++i) {
        if (i < ahead_.size() && ahead_[i] == linked_[i].facts)
            receipts[i] = std::move(signedAhead_[i]);
        else
            toSign.push_back(i);
    }
    auto sign = [&](std::size_t k) {
        receipts[toSign[k]] = signedReceipt(linked_[toSign[k]].facts);
    };
    if (signers_ != nullptr)
        signers_->forEach(toSign.size(), sign);
    else
        for (std::size_t k = 0; k < toSign.size(); ++k)
            sign(k);
    return receipts;
}

// The link rows go in here rather than in link because the signature is a column of the same row
// and is known only now. The codes are filled after the last row, so a failure leaves them empty.
int ChainWriter::seal()
{
    assert(codes_.empty());
    std::vector<Signed> receipts = signLinked();
    int result = SQLITE_OK;
    for (std::size_t i = 0; result == SQLITE_OK && i < linked_.size(); ++i) {
        if (!linked_[i].link)
            continue;
        const std::string &signature = receipts[i].signature;
        // Every report is signed under the chain's key, none without it.
        assert(signature.empty() != signs());
        insert_.bind(1, linked_[i].facts.number);
        insert_.bind(2, *linked_[i].link);
        if (signature.empty())
            insert_.bindNull(3);
        else
            insert_.bindBlob(3, signature);
        result = insert_.step();
        insert_.reset();
        result = result == SQLITE_DONE ? SQLITE_OK : result;
    }
    if (result != SQLITE_OK)
        return result;
    codes_.reserve(linked_.size());
    for (Signed &receipt : receipts)
        codes_.push_back(std::move(receipt.code));
    return SQLITE_OK;
}

ChainedWrite::ChainedWrite(sqlite3 *database, ChainStatements &statements, const SigningKey *key,
                           std::string_view keyIdentifier, WorkPool *signers)
    : transaction_(database, Transaction::writing), began_(transaction_.began())
{
    if (began_ == SQLITE_OK) {
        // Built only under the write lock, so that the end it reads can't be extended by another
        // process meanwhile. Being declared after transaction_, it is destroyed first: the pool's
        // threads are waited for before a rollback.
        chain_.emplace(statements, key, keyIdentifier, signers);
        began_ = chain_->ready();
    }
}

// A database chained under another key yields SQLITE_OK with the problem in `start`, so the caller
// must look there as well. When it is already chained under this key, nothing is written and
// `start` is left as it came.
int startChainIn(sqlite3 *database, ChainStatements &statements, const std::string &identifier,
                 ChainStart &start)
{
    // This connection's own writes don't change data_version, so an end kept from before could
    // pass for the current one.
    statements.known.reset();
    ChainTail tail;
    int result = readChainTail(statements, tail);
    if (result == SQLITE_OK && !tail.keyIdentifier.empty() && tail.keyIdentifier != identifier)
        start = {false, 0, otherKeyProblem(tail.keyIdentifier, identifier)};
    if (result == SQLITE_OK && tail.keyIdentifier.empty()) {
        Statement insert(database, "INSERT INTO chain_key (key_id, started_us) VALUES (?, ?)");
        insert.bind(1, identifier);
        insert.bind(2, currentUnixMicros());
        result = insert.step();
        result = result == SQLITE_DONE ? SQLITE_OK : result;
        std::vector<ReceiptFacts> facts;
        if (result == SQLITE_OK)
            result = readChainFacts(database, facts);
        if (result == SQLITE_OK)
            result = linkStoredReports(database, identifier, facts);
        if (result == SQLITE_OK)
            result = buildTreeOfStoredReports(database);
        start = {true, std::int64_t(facts.size()), {}};
    }
    return result;
}

ChainKeyRead readChainKeyOf(sqlite3 *database)
{
    ChainKeyRead read;
    Statement key(database, "SELECT key_id FROM chain_key");
    int result = key.step();
    if (result == SQLITE_ROW)
        read.keyIdentifier = key.text(0);
    else if (result != SQLITE_DONE)
        read.error = failureReason(database, result);
    return read;
}

ChainRead readChainOf(sqlite3 *database)
{
    ChainRead read;
    // One read transaction, so that the key, the last number and the rows come from the same
    // snapshot even while another process writes.
    Transaction transaction(database, Transaction::reading);
    int result = transaction.began();
    if (result == SQLITE_OK) {
        Statement key(database, "SELECT key_id FROM chain_key");
        result = key.step();
        if (result == SQLITE_ROW)
            read.keyIdentifier = key.text(0);
        result = result == SQLITE_ROW || result == SQLITE_DONE ? SQLITE_OK : result;
    }
    if (result == SQLITE_OK)
        result = queryInteger(database,
                              "SELECT coalesce((SELECT seq FROM sqlite_sequence WHERE name = "
                              "'reports'), 0)",
                              read.lastNumberGiven);
    // A link whose report is gone is a row of its own: a report deleted
    // behind the server's back leaves one.
    Statement select(database,
                     "SELECT number, 1, received_us, channel, sha256, link, signature FROM reports "
                     "LEFT JOIN report_links USING (number) "
                     "UNION ALL SELECT number, 0, 0, '', '', link, signature FROM report_links "
                     "WHERE number NOT IN (SELECT number FROM reports) ORDER BY 1");
    if (result == SQLITE_OK)
        result = select.step();
    for (; result == SQLITE_ROW; result = select.step()) {
        ChainRow row;
        row.number = select.integer(0);
        // Column 1 is 1 for a stored report and 0 for a link left without one. If report 5 is gone
        // but its link stays, row 5 has a link and no facts; a report that was never linked has
        // facts and no link.
        if (select.integer(1) != 0)
            row.facts = ReceiptFacts{row.number, select.integer(2), select.text(3), select.text(4)};
        if (!select.isNull(5))
            row.link = select.text(5);
        if (!select.isNull(6))
            row.signature = select.text(6);
        read.rows.push_back(std::move(row));
    }
    // A failure in an earlier step lands here too, with the loop skipped. What was read so far is
    // dropped, so that a partial chain can't be taken for a whole one.
    if (result != SQLITE_DONE)
        return {{}, {}, 0, failureReason(database, result)};
    return read;
}

} // namespace server
