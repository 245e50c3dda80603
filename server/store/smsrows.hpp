// The SMS messages' rows: each message stored once (sameSmsWindow) with
// the report it reads as, in short transactions for an import and within
// the writer's batch for the server, and read back in the order received.
// Included only inside server/store/.
#pragma once

#include "server/store/chainrows.hpp"
#include "server/store/statement.hpp"
#include "server/store/storage.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace server
{

// The pause after each of an import's commits: several times the
// millisecond in which a waiting writer tries again, so that it gets in.
inline constexpr auto importPause = std::chrono::milliseconds(5);

struct SmsStatements {
    explicit SmsStatements(sqlite3 *database)
        : known(database, "SELECT 1 FROM sms_messages WHERE sender = ? AND text = ? "
                          "AND received_us BETWEEN ? AND ? LIMIT 1"),
          insertReport(database, "INSERT INTO reports (sha256, received_us, client_address, "
                                 "channel) VALUES (?, ?, ?, 'sms')"),
          insertMessage(database, "INSERT INTO sms_messages (sender, received_us, text, source, "
                                  "reading, stated_time, report_number) "
                                  "VALUES (?, ?, ?, ?, ?, ?, ?)")
    {
    }

    // SQLITE_OK once all three are prepared.
    int prepared() const
    {
        for (const Statement *statement : {&known, &insertReport, &insertMessage}) {
            if (statement->prepared() != SQLITE_OK)
                return statement->prepared();
        }
        return SQLITE_OK;
    }

    Statement known;
    Statement insertReport;
    Statement insertMessage;
};

// Stores `message` with its report, unless the same message was stored
// before (sameSmsWindow); `added` tells which, and `reportNumber` is the new
// report's.
int storeSmsMessage(sqlite3 *database, SmsStatements &statements, ChainWriter &chain,
                    const SmsMessage &message, bool &added, std::int64_t &reportNumber);

// Stores `messages` within the open transaction, one entry of `stored` a
// message, until they run out or `until` has come (the first message is
// stored whatever the time); how many were handled, and SQLITE_OK or why it
// failed in `result`.
std::size_t insertSmsMessages(
    sqlite3 *database, SmsStatements &statements, ChainWriter &chain,
    std::span<const SmsMessage> messages, SmsStoreResult &stored, int &result,
    std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());

// Stores messages from the start of `messages` in one transaction until
// they run out or the transaction has taken importTransactionTime; appends
// to `stored` only once the commit succeeded. How many were handled, or the
// failure's reason in `error`.
std::size_t storeSmsTransaction(sqlite3 *database, SmsStatements &statements,
                                ChainStatements &chainStatements, const SigningKey *key,
                                std::string_view keyIdentifier,
                                std::span<const SmsMessage> messages, SmsStoreResult &stored,
                                std::string &error);

// Every stored SMS message, in the order received.
SmsReadResult readSmsMessagesOf(sqlite3 *database);

} // namespace server
