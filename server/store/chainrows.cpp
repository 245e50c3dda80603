#include "server/store/chainrows.hpp"

#include "server/base/clock.hpp"
#include "server/evidence/chain.hpp"
#include "server/evidence/receipt.hpp"
#include "server/store/sqlite.hpp"

#include <cassert>
#include <span>
#include <vector>

namespace server
{

namespace
{

int readChainTail(ChainStatements &statements, ChainTail &tail)
{
    tail = {};
    Statement &select = statements.tail;
    int result = select.step();
    if (result == SQLITE_ROW) {
        tail.keyIdentifier = select.text(0);
        tail.link = select.isNull(1) ? firstLink(tail.keyIdentifier) : select.text(1);
        tail.number = select.integer(2);
    }
    select.reset();
    return result == SQLITE_ROW || result == SQLITE_DONE ? SQLITE_OK : result;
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

ChainWriter::ChainWriter(ChainStatements &statements, const KeyHandle &key,
                         std::string_view keyIdentifier)
    : insert_(statements.insert), tree_(statements.tree), key_(key), keyIdentifier_(keyIdentifier)
{
    result_ = readChainTail(statements, tail_);
    if (result_ == SQLITE_OK && !tail_.keyIdentifier.empty())
        result_ = edge_.read(tree_);
}

int ChainWriter::link(std::int64_t number, const NewReport &report, std::string &code)
{
    code.clear();
    if (tail_.keyIdentifier.empty())
        return SQLITE_OK;
    ReceiptFacts facts{number, report.received, std::string(channelName(report.channel)),
                       report.sha256};
    std::string signature;
    if (key_ && tail_.keyIdentifier == keyIdentifier_) {
        signature = signReceipt(key_, facts);
        if (signature.empty())
            return SQLITE_ERROR;
    }
    // The chain grows at its end only: a link over an earlier number would
    // make every later link, and every receipt, wrong.
    assert(number > tail_.number);
    std::string next = nextLink(tail_.keyIdentifier, tail_.link, facts);
    insert_.bind(1, number);
    insert_.bind(2, next);
    if (signature.empty())
        insert_.bindNull(3);
    else
        insert_.bindBlob(3, signature);
    int result = insert_.step();
    insert_.reset();
    if (result != SQLITE_DONE)
        return result;
    result = edge_.append(tree_, receiptText(tail_.keyIdentifier, facts));
    if (result != SQLITE_OK)
        return result;
    tail_.link = std::move(next);
    tail_.number = number;
    if (!signature.empty())
        code = receiptCode(facts, signature);
    return SQLITE_OK;
}

ChainedWrite::ChainedWrite(sqlite3 *database, ChainStatements &statements, const KeyHandle &key,
                           std::string_view keyIdentifier)
    : transaction_(database, Transaction::writing), began_(transaction_.began())
{
    if (began_ == SQLITE_OK) {
        chain_.emplace(statements, key, keyIdentifier);
        began_ = chain_->ready();
    }
}

int startChainIn(sqlite3 *database, ChainStatements &statements, const std::string &identifier,
                 ChainStart &start)
{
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
        if (select.integer(1) != 0)
            row.facts = ReceiptFacts{row.number, select.integer(2), select.text(3), select.text(4)};
        if (!select.isNull(5))
            row.link = select.text(5);
        if (!select.isNull(6))
            row.signature = select.text(6);
        read.rows.push_back(std::move(row));
    }
    if (result != SQLITE_DONE)
        return {{}, {}, 0, failureReason(database, result)};
    return read;
}

} // namespace server
