// The group-commit writer, on a real SQLite file: concurrent reports are all
// stored and numbered once, each answered only once it can be read back, and
// a failed commit answers every report in it with an error.

#include "server/evidence/receipt.hpp"
#include "server/store/writer.hpp"
#include "temp_folder.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <thread>

using namespace server;

namespace
{

// Each test gets a folder and a database file of its own. The writer and the test's reader are
// separate connections to that file, so whatever the reader sees has been committed, not merely
// queued or held in the writer's open transaction.
class ReportWriterTest : public ::testing::Test
{
protected:
    // A connection of the test's own, beside the writer's.
    struct Connection {
        // sqlite3_close refuses with SQLITE_BUSY while a statement is unfinalized, so whoever
        // prepares one on this connection must finalize it first, as storedChecksum does.
        void operator()(sqlite3 *database) const { sqlite3_close(database); }
    };
    std::unique_ptr<sqlite3, Connection> open()
    {
        // sqlite3_open creates a missing database, so a test may call this before startWriter.
        sqlite3 *database = nullptr;
        EXPECT_EQ(sqlite3_open(path.c_str(), &database), SQLITE_OK);
        return std::unique_ptr<sqlite3, Connection>(database);
    }

    // A writer on the database, as serve starts one.
    std::unique_ptr<ReportWriter>
    startWriter(std::chrono::milliseconds lockWait = ReportStore::defaultLockWait)
    {
        // `lockWait` bounds how long the store waits for a lock that another connection holds; the
        // failed-commit test shortens it so as not to sit through the default.
        OpenedStore opened = ReportStore::open(path, OpenMode::readWrite, lockWait);
        EXPECT_TRUE(opened.store) << opened.error;
        return std::make_unique<ReportWriter>(std::move(*opened.store), std::nullopt);
    }

    // The checksum stored under `number`, read through a connection of its own.
    std::string storedChecksum(sqlite3 *reader, std::int64_t number)
    {
        sqlite3_stmt *statement = nullptr;
        sqlite3_prepare_v2(reader, "SELECT sha256 FROM reports WHERE number = ?", -1, &statement,
                           nullptr);
        sqlite3_bind_int64(statement, 1, number);
        std::string checksum;
        // Without such a row the result stays an empty string, which equals no checksum that
        // checksumOf makes, so a missing report fails the callers' comparisons.
        if (sqlite3_step(statement) == SQLITE_ROW)
            checksum = reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
        // SQLite's text pointer dies with the statement, so the checksum has to be copied into the
        // string before this.
        sqlite3_finalize(statement);
        return checksum;
    }

    static std::string checksumOf(int sender, int index)
    {
        // Two numbers of 32 hexadecimal digits and the terminating zero. checksumOf(1, 2) is 31
        // zeros, 1, 31 zeros, 2, so different pairs give different checksums.
        char text[65];
        std::snprintf(text, sizeof text, "%032x%032x", sender, index);
        return text;
    }

    // The order of these three matters: members are initialized as declared, and each of the later
    // two is built from the one before it.
    TempFolder temp{"zglos-writer"};
    const std::filesystem::path folder = temp.path();
    const std::string path = (folder / "reports.sqlite").string();
};

TEST_F(ReportWriterTest, StoresConcurrentReportsBeforeAnsweringEach)
{
    constexpr int senders = 8;
    constexpr int reportsEach = 150;
    // This and the variables up to `answered` are declared outside the writer's block because
    // answers that use them can still arrive while the writer is being destroyed.
    auto reader = open();
    std::mutex mutex;
    std::set<std::int64_t> numbers;
    std::vector<std::string> problems;
    std::atomic<int> answered = 0;
    {
        std::unique_ptr<ReportWriter> writer = startWriter();
        std::vector<std::thread> threads;
        for (int sender = 0; sender < senders; ++sender) {
            // `sender` is copied, since the loop changes it while the thread runs; the rest
            // outlives the threads and is shared by reference.
            threads.emplace_back([&, sender] {
                for (int index = 0; index < reportsEach; ++index) {
                    std::string checksum = checksumOf(sender, index);
                    // The answer may come after this iteration has ended, so the callback keeps
                    // its own copy of the checksum.
                    writer->submit({checksum, 1'000'000, "192.0.2.1", Channel::https},
                                   [&, checksum](const StoreOutcome &outcome) {
                                       // Answered: it must already be readable.
                                       std::string stored =
                                           storedChecksum(reader.get(), outcome.number);
                                       // Guards `problems` and `numbers`, which the main thread
                                       // reads without the lock only once the writer is gone.
                                       std::lock_guard lock(mutex);
                                       if (!outcome.error.empty() || stored != checksum)
                                           problems.push_back(checksum + ": " + outcome.error);
                                       numbers.insert(outcome.number);
                                       ++answered;
                                   });
                }
            });
        }
        // Joined inside the block, so that no thread can submit to a writer already destroyed.
        for (std::thread &thread : threads)
            thread.join();
    } // the writer stores what is still queued before it goes
    EXPECT_EQ(answered, senders * reportsEach);
    EXPECT_EQ(problems, std::vector<std::string>{});
    // A set drops duplicates, so 8 * 150 = 1200 entries mean that no number was given twice; with
    // the smallest 1 and the largest 1200, none was skipped either.
    ASSERT_EQ(numbers.size(), std::size_t(senders * reportsEach));
    EXPECT_EQ(*numbers.begin(), 1);
    EXPECT_EQ(*numbers.rbegin(), senders * reportsEach);
}

TEST_F(ReportWriterTest, FailedCommitAnswersEveryReportWithItsReason)
{
    // A short wait: the product's waits as long for the lock, and gives up
    // the same way, only later.
    std::unique_ptr<ReportWriter> writer = startWriter(std::chrono::milliseconds(100));
    // It takes the lock with BEGIN IMMEDIATE because a plain BEGIN would hold no lock until its
    // first write, and the writer's commit would go through.
    auto blocker = open();
    // Another process holds the write lock longer than the writer waits.
    ASSERT_EQ(sqlite3_exec(blocker.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // get() waits until the answer arrives, and a promise takes one value only: a second answer to
    // the same report would throw std::future_error.
    std::promise<StoreOutcome> refused;
    std::promise<bool> health;
    writer->submit({checksumOf(1, 1), 1, "", Channel::https},
                   [&](const StoreOutcome &outcome) { refused.set_value(outcome); });
    // Asked while the lock is still held, so the health check has to fail as the commit does.
    writer->checkHealth([&](bool writable) { health.set_value(writable); });
    StoreOutcome outcome = refused.get_future().get();
    EXPECT_EQ(outcome.error, "baza jest zajęta przez inny proces");
    EXPECT_FALSE(health.get_future().get());
    // Frees the lock with nothing written. The same writer, not started anew, must now store
    // again.
    sqlite3_exec(blocker.get(), "ROLLBACK", nullptr, nullptr, nullptr);

    std::promise<StoreOutcome> stored;
    std::promise<bool> healthAgain;
    // The order is the reverse of the first round: here the health check is asked for before the
    // report.
    writer->checkHealth([&](bool writable) { healthAgain.set_value(writable); });
    writer->submit({checksumOf(1, 2), 1, "", Channel::https},
                   [&](const StoreOutcome &outcome) { stored.set_value(outcome); });
    EXPECT_TRUE(healthAgain.get_future().get());
    StoreOutcome second = stored.get_future().get();
    EXPECT_EQ(second.error, "");
    EXPECT_EQ(storedChecksum(blocker.get(), second.number), checksumOf(1, 2));
    // Number 1 went to the second report, so the failed commit used up no number.
    EXPECT_EQ(storedChecksum(blocker.get(), 1), checksumOf(1, 2)); // the refused one is not there
}

TEST_F(ReportWriterTest, AfterStopReportsAreRefusedNotLost)
{
    std::unique_ptr<ReportWriter> writer = startWriter();
    writer->stop();
    // A plain optional instead of a promise: it is checked right after submit returns, so a
    // stopped writer must answer within the call itself.
    std::optional<StoreOutcome> outcome;
    writer->submit({checksumOf(2, 1), 1, "", Channel::https},
                   [&](const StoreOutcome &answer) { outcome = answer; });
    ASSERT_TRUE(outcome);
    EXPECT_NE(outcome->error, "");
}

TEST_F(ReportWriterTest, RefusesWhileItsPathNamesAnotherFileOrNone)
{
    namespace fs = std::filesystem;
    // In the same folder, so the rename moves the file without copying it, and restoring brings
    // back the very file that the writer holds open.
    const fs::path aside = folder / "aside.sqlite";
    struct Case {
        const char *name;
        std::function<void()> lose;    // takes the database away from its path
        std::function<void()> restore; // puts it back
        std::string reason;
    };
    const Case cases[] = {
        {"deleted", [&] { fs::rename(path, aside); }, [&] { fs::rename(aside, path); },
         "plik bazy " + path + " został usunięty"},
        {"replaced",
         [&] {
             fs::rename(path, aside);
             // The temporary stream closes at the end of this statement, so the byte is on file
             // before the rename puts it under the database's path.
             std::ofstream(folder / "other") << "x";
             fs::rename(folder / "other", path);
         },
         [&] { fs::rename(aside, path); },
         "pod ścieżką " + path + " jest teraz inny plik niż otwarta baza"},
    };
    // Started while the path still names the database; nothing in `cases` has run yet, and one
    // writer goes through both losses.
    std::unique_ptr<ReportWriter> writer = startWriter();
    int index = 0;
    // Sends a report with a fresh checksum and waits for its answer, so the reference to the local
    // promise stays valid until the callback has used it.
    auto report = [&] {
        std::promise<StoreOutcome> outcome;
        writer->submit({checksumOf(3, ++index), 1, "", Channel::https},
                       [&](const StoreOutcome &answer) { outcome.set_value(answer); });
        return outcome.get_future().get();
    };
    auto health = [&] {
        std::promise<bool> writable;
        writer->checkHealth([&](bool answer) { writable.set_value(answer); });
        return writable.get_future().get();
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.lose();
        StoreOutcome refused = report();
        EXPECT_EQ(refused.error, c.reason);
        EXPECT_FALSE(health());
        c.restore();
        // The writer has to recover by itself once its own file is back at the path, with no
        // restart between the cases.
        EXPECT_TRUE(health());
        StoreOutcome stored = report();
        EXPECT_EQ(stored.error, "");
        // Opened only after the file is back: while the path is empty, sqlite3_open would create a
        // new database there.
        auto reader = open();
        // `index` is now that of the report just stored: the first case refuses 1 and stores 2,
        // the second refuses 3 and stores 4.
        EXPECT_EQ(storedChecksum(reader.get(), stored.number), checksumOf(3, index));
    }
}

// An SMS message that reaches the writer (as the gateway's webhook will
// send them) goes into the same commit as the reports beside it.
TEST_F(ReportWriterTest, StoresSmsMessagesAndAnswersEach)
{
    std::unique_ptr<ReportWriter> writer = startWriter();
    std::promise<StoreOutcome> report;
    std::promise<SmsOutcome> sms, again;
    SmsMessage message{
        "+48600100200",  2, "zglaszam 1 plik " + checksumOf(4, 2), "webhook", SmsReading::report, 1,
        checksumOf(4, 2)};
    writer->submit({checksumOf(4, 1), 1, "", Channel::https},
                   [&](const StoreOutcome &outcome) { report.set_value(outcome); });
    writer->submitSms(message, [&](const SmsOutcome &outcome) { sms.set_value(outcome); });
    // The same message once more, as when a delivery is repeated.
    writer->submitSms(message, [&](const SmsOutcome &outcome) { again.set_value(outcome); });
    EXPECT_EQ(report.get_future().get().number, 1);
    SmsOutcome first = sms.get_future().get();
    EXPECT_EQ(first.error, "");
    EXPECT_TRUE(first.added);
    // Reports sent over HTTPS and by SMS share one sequence: the first took 1, so the message's
    // report is 2.
    EXPECT_EQ(first.reportNumber, 2);
    // The repeat is no error, but it adds nothing, and the report number 0 says that it made no
    // report.
    SmsOutcome known = again.get_future().get();
    EXPECT_FALSE(known.added);
    EXPECT_EQ(known.reportNumber, 0);
    auto reader = open();
    EXPECT_EQ(storedChecksum(reader.get(), 2), checksumOf(4, 2));

    writer->stop();
    std::optional<SmsOutcome> refused;
    // As with submit, a stopped writer answers before the call returns, and with an error.
    writer->submitSms(message, [&](const SmsOutcome &outcome) { refused = outcome; });
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->error, "");
}

TEST(BatchContents, CountsTheReportsAndTheSmsMessagesOfAFailedBatch)
{
    // Only the counts matter to the text, so the batch is filled with default values.
    auto batch = [](std::size_t reports, std::size_t messages) {
        return WriteBatch{std::vector<NewReport>(reports), std::vector<SmsMessage>(messages)};
    };
    // A kind with a count of 0 is left out, and two kinds are joined with "i". The Polish word for
    // reports changes its form after 1 (zgłoszenia, then zgłoszeń), while the one for messages
    // stays the same.
    const std::vector<std::pair<WriteBatch, std::string>> cases{
        {batch(1, 0), "1 zgłoszenia"},
        {batch(3, 0), "3 zgłoszeń"},
        {batch(0, 1), "1 wiadomości SMS"},
        {batch(0, 5), "5 wiadomości SMS"},
        {batch(2, 1), "2 zgłoszeń i 1 wiadomości SMS"},
    };
    for (const auto &[contents, said] : cases)
        EXPECT_EQ(batchContents(contents), said);
}

TEST(ReportLogLine, NamesNumberChecksumAddressTimeAndLateness)
{
    // The time is in microseconds: 1648418399 whole seconds and a half, which the line prints as
    // 21:59:59.500000Z.
    NewReport report{std::string(64, 'a'), 1648418399'500000, "198.51.100.4", Channel::https};
    EXPECT_EQ(reportLogLine(5, report, std::nullopt),
              "zgłoszenie nr 5: " + std::string(64, 'a') +
                  " od 198.51.100.4, 2022-03-27T21:59:59.500000Z");
    // The deadline is in whole seconds and its last second still counts: a report half a second
    // into 1648418399 is on time for that deadline, and late only for 1648418398.
    EXPECT_EQ(reportLogLine(5, report, 1648418399), reportLogLine(5, report, std::nullopt));
    EXPECT_EQ(reportLogLine(5, report, 1648418398),
              reportLogLine(5, report, std::nullopt) + ", po terminie");
}

// With a receipt key, each answer carries the receipt of its own report:
// reports that arrive together share a commit, never a receipt, and the
// SMS messages among them link on in the same chain.
TEST_F(ReportWriterTest, AnswersEachReportWithItsOwnReceiptAndLinksTheBatch)
{
    constexpr int senders = 4;
    constexpr int reportsEach = 40;
    LoadedKey key = generateKey();
    // The identifier and the public key are taken now because startChain below moves the private
    // key away.
    std::string id = keyIdentifier(key.key);
    // The unnamed stream closes with this statement, so loadPublicKey reads the complete file.
    std::ofstream(folder / "public.pem") << publicKeyPem(key.key);
    KeyHandle publicKey = loadPublicKey((folder / "public.pem").string()).key;
    ASSERT_TRUE(publicKey);
    std::mutex mutex;
    std::vector<std::string> problems;
    std::atomic<int> answered = 0;
    {
        OpenedStore opened = ReportStore::open(path, OpenMode::readWrite);
        ASSERT_TRUE(opened.store) << opened.error;
        // The chain has to be started before the store is moved into the writer, which owns it
        // from then on.
        ASSERT_EQ(opened.store->startChain(std::move(key.key)).error, "");
        ReportWriter writer(std::move(*opened.store), std::nullopt);
        std::vector<std::thread> threads;
        for (int sender = 0; sender < senders; ++sender) {
            threads.emplace_back([&, sender] {
                for (int index = 0; index < reportsEach; ++index) {
                    std::string checksum = checksumOf(sender, index);
                    // Different for every report, as `index` stays below 1000: sender 3 with index
                    // 39 gives 1'003'039. A receipt given to the wrong report would therefore fail
                    // on its time as well as on its checksum.
                    UnixMicros received = 1'000'000 + sender * 1000 + index;
                    writer.submit(
                        {checksum, received, "192.0.2.1", Channel::https},
                        [&, checksum, received](const StoreOutcome &outcome) {
                            DecodedCode code = decodeReceiptCode(outcome.receiptCode);
                            // Only the number comes from the answer; the rest is what this thread
                            // sent, so the signature has to cover exactly this report.
                            ReceiptFacts facts{outcome.number, received, "https", checksum};
                            std::lock_guard lock(mutex);
                            // The decoding error is tested first, so that a signature is verified
                            // only if its code could be read.
                            if (!code.error.empty() ||
                                !verifyReceipt(publicKey, facts, code.signature))
                                problems.push_back(checksum + ": " + code.error);
                            ++answered;
                        });
                    // True for indexes 0, 10, 20 and 30, so each sender adds 4 messages among its
                    // 40 reports. Their answers are ignored; the chain's length below accounts for
                    // them.
                    if (index % 10 == 0)
                        writer.submitSms({"+48600100200", received, "zglaszam 1 plik " + checksum,
                                          "webhook", SmsReading::report, 1, checksum},
                                         [](const SmsOutcome &) {});
                }
            });
        }
        for (std::thread &thread : threads)
            thread.join();
    }
    EXPECT_EQ(answered, senders * reportsEach);
    EXPECT_EQ(problems, std::vector<std::string>{});

    // Opened after the writer's block has ended, when everything queued has been stored.
    OpenedStore reader = ReportStore::open(path, OpenMode::readOnly);
    ASSERT_TRUE(reader.store) << reader.error;
    ChainRead chain = reader.store->readChain();
    ASSERT_EQ(chain.error, "");
    std::vector<LinkedReport> linked;
    for (const ChainRow &row : chain.rows) {
        // Every row must have its facts, link and signature, those that came by SMS included, or
        // the chain could not be checked from end to end.
        ASSERT_TRUE(row.facts && row.link && row.signature) << row.number;
        linked.push_back({*row.facts, *row.link});
    }
    // 4 * (40 + 4) = 176 rows: a message makes a report of its own even though it repeats a
    // checksum sent over HTTPS.
    EXPECT_EQ(linked.size(), std::size_t(senders * (reportsEach + reportsEach / 10)));
    EXPECT_EQ(checkChain(id, linked), std::nullopt);
}

} // namespace
