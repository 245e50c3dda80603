/*
 * Stores SMS messages, with the reports some of them read as, and reads them back.
 * storeSmsTransaction opens one transaction and passes its chain writer through insertSmsMessages
 * to storeSmsMessage, which handles one message at a time. Those two neither begin nor commit
 * anything: their caller holds the write transaction and must not commit it after an error. In
 * storeSmsTransaction the outcomes reach the caller's result only after the commit.
 */
#include "server/store/smsrows.hpp"

#include "server/store/sqlite.hpp"

#include <optional>
#include <vector>

namespace server
{

namespace
{

// "report", "not_report", "cut_short" or "wrong_length", as stored.
std::string_view smsReadingName(SmsReading reading)
{
    // The table's CHECK takes just these four spellings and readSmsMessagesOf matches stored rows
    // against them, so a changed name would fail inserts and leave old rows unmatched.
    switch (reading) {
    case SmsReading::report:
        return "report";
    case SmsReading::cutShort:
        return "cut_short";
    case SmsReading::wrongLength:
        return "wrong_length";
    case SmsReading::notReport:
        break;
    }
    return "not_report";
}

// The longest an import keeps the write lock in one transaction: a report
// that reaches the server meanwhile waits that long, and a commit, at most.
constexpr auto importTransactionTime = std::chrono::milliseconds(100);

} // namespace

int storeSmsMessage(sqlite3 *database, SmsStatements &statements, ChainWriter &chain,
                    const SmsMessage &message, bool &added, std::int64_t &reportNumber)
{
    Statement &known = statements.known;
    known.bind(1, message.sender);
    known.bind(2, message.text);
    // BETWEEN includes both ends: the same text from the same sender exactly sameSmsWindow earlier
    // or later still counts as known.
    known.bind(3, message.received - sameSmsWindow);
    known.bind(4, message.received + sameSmsWindow);
    int result = known.step();
    known.reset();
    // A match gives SQLITE_ROW and a failure its own code; both leave `added` false and skip the
    // inserts, and the return at the end tells them apart.
    added = result == SQLITE_DONE;
    reportNumber = 0;
    bool isReport = message.reading == SmsReading::report;
    if (added && isReport) {
        Statement &insert = statements.insertReport;
        insert.bind(1, message.sha256);
        insert.bind(2, message.received);
        insert.bind(3, message.sender);
        result = insert.step();
        insert.reset();
        if (result == SQLITE_DONE) {
            // Read before the link is written, since a further insert on this connection could
            // change it.
            reportNumber = sqlite3_last_insert_rowid(database);
            // An SMS report's receipt is never shown to anyone: its code is
            // not kept, the signature in its link row is.
            NewReport report{message.sha256, message.received, message.sender, Channel::sms};
            // A failed link replaces SQLITE_DONE, so the message row is skipped; the report row
            // stays in the open transaction until that is rolled back.
            if (int linked = chain.link(reportNumber, report); linked != SQLITE_OK)
                result = linked;
        }
    }
    if (added && result == SQLITE_DONE) {
        Statement &insert = statements.insertMessage;
        insert.bind(1, message.sender);
        insert.bind(2, message.received);
        insert.bind(3, message.text);
        insert.bind(4, message.source);
        insert.bind(5, smsReadingName(message.reading));
        if (isReport) {
            insert.bind(6, message.statedTime);
            insert.bind(7, reportNumber);
        } else {
            // reset() keeps bindings, so without these NULLs an earlier report's time and number
            // would be stored again; the table's CHECK also demands a NULL report number here.
            insert.bindNull(6);
            insert.bindNull(7);
        }
        result = insert.step();
        insert.reset();
    }
    return result == SQLITE_ROW || result == SQLITE_DONE ? SQLITE_OK : result;
}

std::size_t insertSmsMessages(sqlite3 *database, SmsStatements &statements, ChainWriter &chain,
                              std::span<const SmsMessage> messages, SmsStoreResult &stored,
                              int &result, std::chrono::steady_clock::time_point until)
{
    std::size_t handled = 0;
    // A failing message is counted too: if the third of five fails, 3 is returned with two entries
    // added to `stored`, so `result` has to be looked at first.
    for (; result == SQLITE_OK && handled < messages.size(); ++handled) {
        if (handled > 0 && std::chrono::steady_clock::now() >= until)
            break;
        bool isNew = false;
        std::int64_t reportNumber = 0;
        result =
            storeSmsMessage(database, statements, chain, messages[handled], isNew, reportNumber);
        if (result == SQLITE_OK) {
            stored.added.push_back(isNew);
            stored.reportNumbers.push_back(reportNumber);
        }
    }
    return handled;
}

std::size_t storeSmsTransaction(sqlite3 *database, SmsStatements &statements,
                                ChainStatements &chainStatements, const SigningKey *key,
                                std::string_view keyIdentifier,
                                std::span<const SmsMessage> messages, SmsStoreResult &stored,
                                std::string &error)
{
    ChainedWrite write(database, chainStatements, key, keyIdentifier);
    int result = write.began();
    // Counted from after began() has returned, so time spent waiting before that is not taken from
    // the messages.
    auto until = std::chrono::steady_clock::now() + importTransactionTime;
    SmsStoreResult committed;
    std::size_t handled = 0;
    if (result == SQLITE_OK)
        handled = insertSmsMessages(database, statements, write.chain(), messages, committed,
                                    result, until);
    if (result == SQLITE_OK)
        result = write.commit();
    // `stored` is left as it was, and the reason is fetched while `write` still exists, because a
    // later call on the connection could replace SQLite's message.
    if (result != SQLITE_OK) {
        error = failureReason(database, result);
        return 0;
    }
    stored.added.insert(stored.added.end(), committed.added.begin(), committed.added.end());
    stored.reportNumbers.insert(stored.reportNumbers.end(), committed.reportNumbers.begin(),
                                committed.reportNumbers.end());
    return handled;
}

SmsReadResult readSmsMessagesOf(sqlite3 *database)
{
    SmsReadResult read;
    // Messages received at the same microsecond come in the order of their ids. The checksum is
    // looked up in the report, as the message row holds none.
    Statement select(database, "SELECT sender, received_us, text, source, reading, "
                               "coalesce(stated_time, 0), coalesce(report_number, 0), "
                               "coalesce((SELECT sha256 FROM reports WHERE number = "
                               "report_number), '') FROM sms_messages ORDER BY received_us, id");
    int result = select.step();
    for (; result == SQLITE_ROW; result = select.step()) {
        StoredSmsMessage stored;
        stored.message.sender = select.text(0);
        stored.message.received = select.integer(1);
        stored.message.text = select.text(2);
        stored.message.source = select.text(3);
        std::string reading = select.text(4);
        for (SmsReading candidate : {SmsReading::report, SmsReading::notReport,
                                     SmsReading::cutShort, SmsReading::wrongLength}) {
            if (reading == smsReadingName(candidate))
                stored.message.reading = candidate;
        }
        stored.message.statedTime = select.integer(5);
        stored.reportNumber = select.integer(6);
        stored.message.sha256 = select.text(7);
        read.messages.push_back(std::move(stored));
    }
    // A read that breaks off midway gives up the rows already gathered, so a partial list can't
    // pass for the whole.
    if (result != SQLITE_DONE)
        read = {{}, failureReason(database, result)};
    return read;
}

} // namespace server
