// The reports database, on real SQLite files in a fresh folder.

#include "server/evidence/receipt.hpp"
#include "server/store/storage.hpp"
#include "temp_folder.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace server;

namespace
{

const std::string checksumA(64, 'a');
const std::string checksumB = std::string(63, '0') + "f";

class StorageTest : public ::testing::Test
{
protected:
    std::string execute(sqlite3 *database, const char *sql)
    {
        char *message = nullptr;
        sqlite3_exec(database, sql, nullptr, nullptr, &message);
        std::string text = message ? message : "";
        sqlite3_free(message);
        return text;
    }

    // The first column of the first row `sql` gives, as text; empty when none.
    std::string single(sqlite3 *database, const char *sql)
    {
        sqlite3_stmt *statement = nullptr;
        sqlite3_prepare_v2(database, sql, -1, &statement, nullptr);
        std::string value;
        if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr)
            value = reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
        return value;
    }

    TempFolder temp{"zglos-storage"};
    const std::filesystem::path folder = temp.path();
    const std::string path = (folder / "reports.sqlite").string();
};

TEST_F(StorageTest, NumbersReportsAndReadsThemBackInTimeOrder)
{
    OpenedStore opened = ReportStore::open(path, OpenMode::readWrite);
    ASSERT_TRUE(opened.store) << opened.error;
    NewReport later{checksumA, 2'000'000, "192.0.2.7", Channel::https};
    NewReport earlier{checksumB, 1'000'000, "", Channel::sms};
    AppendResult first = opened.store->appendReports(std::vector{later, earlier});
    EXPECT_EQ(first.error, "");
    EXPECT_EQ(first.numbers, (std::vector<std::int64_t>{1, 2}));
    opened.store.reset();

    OpenedStore reader = ReportStore::open(path, OpenMode::readOnly);
    ASSERT_TRUE(reader.store) << reader.error;
    ReadResult read = reader.store->readReports();
    ASSERT_EQ(read.error, "");
    ASSERT_EQ(read.reports.size(), 2u);
    EXPECT_EQ(read.reports[0].number, 2);
    EXPECT_EQ(read.reports[0].report.sha256, checksumB);
    EXPECT_EQ(read.reports[0].report.channel, Channel::sms);
    EXPECT_EQ(read.reports[1].number, 1);
    EXPECT_EQ(read.reports[1].report.received, 2'000'000);
    EXPECT_EQ(read.reports[1].report.clientAddress, "192.0.2.7");
    ReadResult byNumber = reader.store->readReportsByNumber();
    ASSERT_EQ(byNumber.reports.size(), 2u);
    EXPECT_EQ(byNumber.reports[0].number, 1);
    EXPECT_EQ(byNumber.reports[0].report.sha256, checksumA);
    EXPECT_EQ(byNumber.reports[1].number, 2);
}

// The database's order and the one verdicts use to find a checksum's
// earliest report must be the same: by time, a tie by number.
TEST_F(StorageTest, ReadsReportsInTheOrderOfIsReportedEarlier)
{
    OpenedStore opened = ReportStore::open(path, OpenMode::readWrite);
    ASSERT_TRUE(opened.store) << opened.error;
    std::vector<NewReport> batch{{checksumA, 5'000'000, "192.0.2.7", Channel::https},
                                 {checksumB, 3'000'000, "", Channel::sms},
                                 {checksumB, 5'000'000, "192.0.2.8", Channel::https}};
    ASSERT_EQ(opened.store->appendReports(batch).error, "");
    ReadResult read = opened.store->readReports();
    ASSERT_EQ(read.error, "");
    std::vector<std::int64_t> numbers;
    for (const StoredReport &stored : read.reports)
        numbers.push_back(stored.number);
    EXPECT_EQ(numbers, (std::vector<std::int64_t>{2, 1, 3}));
    EXPECT_TRUE(std::is_sorted(read.reports.begin(), read.reports.end(), isReportedEarlier));
    EXPECT_FALSE(isReportedEarlier(read.reports[2], read.reports[1]));
}

TEST_F(StorageTest, KeepsItsSettingsAndRefusesToChangeOrDeleteAReport)
{
    OpenedStore opened = ReportStore::open(path, OpenMode::readWrite);
    ASSERT_TRUE(opened.store) << opened.error;
    sqlite3 *database = connectionOf(*opened.store);
    ReportStore &store = *opened.store;
    ASSERT_EQ(store.appendReports(std::vector{NewReport{checksumA, 1, "", Channel::https}}).error,
              "");

    EXPECT_EQ(single(database, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(single(database, "PRAGMA synchronous"), "2"); // FULL
    EXPECT_EQ(single(database, "PRAGMA user_version"), std::to_string(currentSchemaVersion));
    EXPECT_NE(execute(database, "UPDATE reports SET sha256 = sha256"), "");
    EXPECT_NE(execute(database, "DELETE FROM reports"), "");
    EXPECT_EQ(single(database, "SELECT count(*) FROM reports"), "1");
}

TEST_F(StorageTest, StoresNothingOfABatchWithOneBadReport)
{
    OpenedStore opened = ReportStore::open(path, OpenMode::readWrite);
    ASSERT_TRUE(opened.store) << opened.error;
    std::vector<NewReport> batch = {{checksumA, 1, "", Channel::https},
                                    {"ABC", 2, "", Channel::https}};
    AppendResult appended = opened.store->appendReports(batch);
    EXPECT_NE(appended.error, "");
    EXPECT_TRUE(appended.numbers.empty());
    EXPECT_TRUE(opened.store->readReports().reports.empty());
    // The connection is usable again afterwards.
    EXPECT_EQ(opened.store->appendReports(std::span(batch).first(1)).numbers,
              (std::vector<std::int64_t>{1}));
}

// The writer's commit: reports and SMS messages that arrived together go
// into one transaction, all of them or none.
TEST_F(StorageTest, CommitsABatchOfReportsAndSmsMessagesWhole)
{
    OpenedStore opened = ReportStore::open(path, OpenMode::readWrite);
    ASSERT_TRUE(opened.store) << opened.error;
    ReportStore &store = *opened.store;
    SmsMessage sms{
        "+48600100200", 7, "zglaszam 1 plik " + checksumB, "webhook", SmsReading::report, 1,
        checksumB};
    SmsMessage chatter{"+48600100201", 8, "Kiedy wyniki?", "webhook", SmsReading::notReport, 0, ""};
    WriteBatch batch{{{checksumA, 5, "192.0.2.7", Channel::https}}, {sms, chatter, sms}};
    BatchResult committed = store.commit(batch);
    ASSERT_EQ(committed.error, "");
    EXPECT_EQ(committed.reportNumbers, (std::vector<std::int64_t>{1}));
    EXPECT_EQ(committed.sms.added, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(committed.sms.reportNumbers, (std::vector<std::int64_t>{2, 0, 0}));

    WriteBatch bad{{{checksumA, 9, "", Channel::https}, {"ABC", 9, "", Channel::https}},
                   {SmsMessage{"+48600100202", 9, "x", "webhook", SmsReading::notReport, 0, ""}}};
    BatchResult refused = store.commit(bad);
    EXPECT_NE(refused.error, "");
    EXPECT_TRUE(refused.reportNumbers.empty());
    EXPECT_TRUE(refused.sms.added.empty());
    EXPECT_EQ(store.readReports().reports.size(), 2u);
    EXPECT_EQ(store.readSmsMessages().messages.size(), 2u);
}

TEST_F(StorageTest, SaysWhyADatabaseCannotBeOpened)
{
    auto writeFile = [&](const std::string &name, const std::string &bytes) {
        std::ofstream(folder / name, std::ios::binary) << bytes;
        return (folder / name).string();
    };
    auto sqliteFile = [&](const std::string &name, const char *sql) {
        sqlite3 *database = nullptr;
        std::string file = (folder / name).string();
        sqlite3_open(file.c_str(), &database);
        sqlite3_exec(database, sql, nullptr, nullptr, nullptr);
        sqlite3_close(database);
        return file;
    };
    std::string missingFolder = (folder / "nie-ma" / "reports.sqlite").string();
    std::string notADatabase = writeFile("notes.txt", std::string(4096, 'x'));
    std::string otherProgram = sqliteFile("other.sqlite", "CREATE TABLE t (x)");
    std::string newer = sqliteFile("newer.sqlite", "PRAGMA user_version = 99");
    std::string missingFile = (folder / "brak.sqlite").string();
    std::string empty = sqliteFile("empty.sqlite", "");

    struct Case {
        std::string path;
        OpenMode mode;
        std::string error;
    } cases[] = {
        {missingFolder, OpenMode::readWrite,
         "nie można otworzyć bazy " + missingFolder + ": katalog " + (folder / "nie-ma").string() +
             " nie istnieje"},
        {missingFile, OpenMode::readOnly,
         "nie można otworzyć bazy " + missingFile +
             ": plik nie istnieje (nową bazę zakłada tylko zglos-serwer serve)"},
        {missingFile, OpenMode::readWriteExisting,
         "nie można otworzyć bazy " + missingFile +
             ": plik nie istnieje (nową bazę zakłada tylko zglos-serwer serve)"},
        {folder.string(), OpenMode::readWrite,
         "nie można otworzyć bazy " + folder.string() + ": to katalog, nie plik"},
        {notADatabase, OpenMode::readWrite,
         "nie można otworzyć bazy " + notADatabase + ": plik nie jest bazą danych SQLite"},
        {otherProgram, OpenMode::readWrite,
         "nie można otworzyć bazy " + otherProgram +
             ": plik jest bazą SQLite, ale nie bazą zgłoszeń zglos-serwer"},
        {newer, OpenMode::readOnly,
         "nie można otworzyć bazy " + newer +
             ": baza ma schemat w wersji 99, nowszej niż znana temu programowi (" +
             std::to_string(currentSchemaVersion) + "); użyj nowszego zglos-serwer"},
        {empty, OpenMode::readOnly,
         "nie można otworzyć bazy " + empty +
             ": baza ma starszy schemat; zglos-serwer serve go uaktualni"},
    };
    for (const Case &c : cases) {
        OpenedStore opened = ReportStore::open(c.path, c.mode);
        EXPECT_FALSE(opened.store) << c.path;
        EXPECT_EQ(opened.error, c.error);
    }
    // None of them was changed by the attempt.
    EXPECT_FALSE(std::filesystem::exists(missingFile));
    EXPECT_EQ(std::filesystem::file_size(notADatabase), 4096u);
}

TEST_F(StorageTest, BringsARealVersionOneFileUpToDateAndKeepsItsReports)
{
    // Written by the first zglos-serwer, before SMS messages were kept.
    std::filesystem::copy_file(ZGLOS_STORAGE_FIXTURES "/reports-v1.sqlite", path);
    OpenedStore reader = ReportStore::open(path, OpenMode::readOnly);
    EXPECT_FALSE(reader.store);
    EXPECT_EQ(reader.error, "nie można otworzyć bazy " + path +
                                ": baza ma starszy schemat; zglos-serwer serve "
                                "go uaktualni");

    OpenedStore opened = ReportStore::open(path, OpenMode::readWrite);
    ASSERT_TRUE(opened.store) << opened.error;
    opened.store.reset();
    reader = ReportStore::open(path, OpenMode::readOnly);
    ASSERT_TRUE(reader.store) << reader.error;
    ReadResult read = reader.store->readReports();
    ASSERT_EQ(read.error, "");
    const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    const std::string test = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    struct Expected {
        std::int64_t number;
        std::string sha256;
        UnixMicros received;
        std::string address;
    } expected[] = {{1, empty, 1648418399000001, "192.0.2.10"},
                    {2, test, 1648418400000000, "2001:db8::7"},
                    {3, empty, 1648418400999999, "192.0.2.11"}};
    ASSERT_EQ(read.reports.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(read.reports[i].number, expected[i].number);
        EXPECT_EQ(read.reports[i].report.sha256, expected[i].sha256);
        EXPECT_EQ(read.reports[i].report.received, expected[i].received);
        EXPECT_EQ(read.reports[i].report.clientAddress, expected[i].address);
        EXPECT_EQ(read.reports[i].report.channel, Channel::https);
    }
    EXPECT_TRUE(reader.store->readSmsMessages().messages.empty());
    // Of version 1's indexes, the one by time stays; the one by checksum,
    // which nothing read, is gone.
    EXPECT_EQ(single(connectionOf(*reader.store),
                     "SELECT group_concat(name) FROM sqlite_schema WHERE type = 'index' AND "
                     "tbl_name = 'reports' AND sql IS NOT NULL"),
              "reports_by_time");
    reader.store.reset();

    // The migrated file takes new reports of both kinds, numbered on.
    opened = ReportStore::open(path, OpenMode::readWrite);
    ASSERT_TRUE(opened.store) << opened.error;
    EXPECT_EQ(opened.store->appendReports(std::vector{NewReport{checksumA, 5, "", Channel::https}})
                  .numbers,
              (std::vector<std::int64_t>{4}));
    SmsMessage sms{"+48600100200", 6, "zglaszam 1 plik " + checksumB, "IN1", SmsReading::report, 1,
                   checksumB};
    EXPECT_EQ(opened.store->storeSmsMessages(std::vector{sms}).reportNumbers,
              (std::vector<std::int64_t>{5}));
}

// The chain: a database of an older version gets it over the reports it
// holds when a key is first taken, and from then on every write extends it
// in its own commit, signed while the store holds the key and unsigned by a
// store without it (import-sms). Nothing stored before changes.
TEST_F(StorageTest, ChainsStoredReportsOnceAndLinksEveryWriteAfter)
{
    std::filesystem::copy_file(ZGLOS_STORAGE_FIXTURES "/reports-v1.sqlite", path);
    LoadedKey key = generateKey();
    ASSERT_TRUE(key.key) << key.error;
    std::string id = keyIdentifier(key.key);
    std::ofstream(folder / "public.pem") << publicKeyPem(key.key);
    LoadedKey publicKey = loadPublicKey((folder / "public.pem").string());
    ASSERT_TRUE(publicKey.key) << publicKey.error;
    SmsMessage sms{"+48600100200", 6, "zglaszam 1 plik " + checksumB, "IN1", SmsReading::report, 1,
                   checksumB};
    {
        OpenedStore opened = ReportStore::open(path, OpenMode::readWrite);
        ASSERT_TRUE(opened.store) << opened.error;
        ReportStore &store = *opened.store;
        ReadResult before = store.readReportsByNumber();
        // A database without a chain stores as it always did: no links.
        ASSERT_EQ(
            store.appendReports(std::vector{NewReport{checksumA, 4, "", Channel::https}}).numbers,
            (std::vector<std::int64_t>{4}));
        ChainRead unchained = store.readChain();
        EXPECT_EQ(unchained.keyIdentifier, "");
        EXPECT_EQ(unchained.rows.size(), 4u);
        EXPECT_TRUE(std::all_of(unchained.rows.begin(), unchained.rows.end(),
                                [](const ChainRow &row) { return !row.link; }));

        ChainStart start = store.startChain(std::move(key.key));
        ASSERT_EQ(start.error, "");
        EXPECT_TRUE(start.started);
        EXPECT_EQ(start.chained, 4);
        EXPECT_EQ(store.readReportsByNumber().reports.size(), before.reports.size() + 1);
        for (std::size_t i = 0; i < before.reports.size(); ++i) {
            EXPECT_EQ(store.readReportsByNumber().reports[i].number, before.reports[i].number);
            EXPECT_EQ(store.readReportsByNumber().reports[i].report.received,
                      before.reports[i].report.received);
        }

        // The store's own writes, signed: a batch with a bad report leaves
        // no link behind, and the next batch links on from the last good one.
        WriteBatch bad{{{checksumA, 7, "", Channel::https}, {"ABC", 7, "", Channel::https}}, {}};
        EXPECT_NE(store.commit(bad).error, "");
        BatchResult committed =
            store.commit(WriteBatch{{{checksumB, 8, "192.0.2.7", Channel::https}}, {sms}});
        ASSERT_EQ(committed.error, "");
        EXPECT_EQ(committed.reportNumbers, (std::vector<std::int64_t>{5}));
        ASSERT_EQ(committed.receiptCodes.size(), 1u);
        DecodedCode code = decodeReceiptCode(committed.receiptCodes[0]);
        ASSERT_EQ(code.error, "");
        EXPECT_EQ(code.channel, "https");
        EXPECT_EQ(code.microseconds, 8);
    }
    // Another program without the key (import-sms) extends the same chain.
    OpenedStore importer = ReportStore::open(path, OpenMode::readWriteExisting);
    ASSERT_TRUE(importer.store) << importer.error;
    sms.sender = "+48600100201";
    EXPECT_EQ(importer.store->storeSmsMessages(std::vector{sms}).reportNumbers,
              (std::vector<std::int64_t>{7}));

    ChainRead chain = importer.store->readChain();
    ASSERT_EQ(chain.error, "");
    EXPECT_EQ(chain.keyIdentifier, id);
    EXPECT_EQ(chain.lastNumberGiven, 7);
    std::vector<LinkedReport> linked;
    std::vector<bool> signedRows;
    for (const ChainRow &row : chain.rows) {
        ASSERT_TRUE(row.facts && row.link) << row.number;
        linked.push_back({*row.facts, *row.link});
        signedRows.push_back(row.signature.has_value());
        if (row.signature) {
            EXPECT_TRUE(verifyReceipt(publicKey.key, *row.facts, *row.signature)) << row.number;
        }
    }
    EXPECT_EQ(checkChain(id, linked), std::nullopt);
    // Unsigned: the four stored before the chain and the one imported.
    EXPECT_EQ(signedRows, (std::vector<bool>{false, false, false, false, true, true, false}));
    EXPECT_EQ(linked[4].facts, (ReceiptFacts{5, 8, "https", checksumB}));
    EXPECT_EQ(linked[5].facts, (ReceiptFacts{6, 6, "sms", checksumB}));
}

// A large batch's receipts are signed in parallel, under the numbers the
// reports are about to be given: each report's code carries the signature
// of its own facts (its number, time and checksum), as does its link row,
// and the batch's SMS report, linked after them, gives no code to any of
// them. So it stays when the file's counter of numbers was set back behind
// the store's back, and the numbers come out other than foreseen.
TEST_F(StorageTest, GivesEachReportOfALargeBatchTheReceiptOfItsOwnFacts)
{
    OpenedStore opened = ReportStore::open(path, OpenMode::readWrite);
    ASSERT_TRUE(opened.store) << opened.error;
    LoadedKey key = generateKey();
    ASSERT_TRUE(key.key) << key.error;
    std::ofstream(folder / "public.pem") << publicKeyPem(key.key);
    LoadedKey publicKey = loadPublicKey((folder / "public.pem").string());
    ASSERT_TRUE(publicKey.key) << publicKey.error;
    ASSERT_TRUE(opened.store->startChain(std::move(key.key)).started);

    for (const char *behindTheBack : {"", "UPDATE sqlite_sequence SET seq = 50"}) {
        std::size_t before = opened.store->readChain().rows.size();
        sqlite3 *other = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
        EXPECT_EQ(execute(other, behindTheBack), "");
        sqlite3_close(other);
        WriteBatch batch;
        for (int i = 0; i < 100; ++i)
            batch.reports.push_back(
                {i % 2 ? checksumA : checksumB, 1'000'000 + i * 7919, "192.0.2.1", Channel::https});
        // Another message each time: the same one again is kept once.
        batch.smsMessages.push_back({"+4860010020" + std::to_string(before), 6,
                                     "zglaszam 1 plik " + checksumB, "IN1", SmsReading::report, 1,
                                     checksumB});
        BatchResult committed = opened.store->commit(batch);
        ASSERT_EQ(committed.error, "");
        ASSERT_EQ(committed.receiptCodes.size(), batch.reports.size());
        EXPECT_EQ(committed.reportNumbers.front(), std::int64_t(before) + 1) << behindTheBack;
        ChainRead chain = opened.store->readChain();
        ASSERT_EQ(chain.rows.size(), before + batch.reports.size() + 1);
        for (std::size_t i = 0; i < batch.reports.size(); ++i) {
            DecodedCode code = decodeReceiptCode(committed.receiptCodes[i]);
            ASSERT_EQ(code.error, "") << i;
            ReceiptFacts facts{committed.reportNumbers[i], batch.reports[i].received, "https",
                               batch.reports[i].sha256};
            EXPECT_TRUE(verifyReceipt(publicKey.key, facts, code.signature)) << i;
            EXPECT_EQ(chain.rows[before + i].signature, code.signature) << i;
        }
        ASSERT_TRUE(chain.rows.back().signature);
        EXPECT_TRUE(
            verifyReceipt(publicKey.key, *chain.rows.back().facts, *chain.rows.back().signature));
    }
}

// A database chained under one key refuses another, naming both, and
// changes nothing; the same key again is taken without a new start.
TEST_F(StorageTest, RefusesAKeyOtherThanTheChainsNamingBoth)
{
    OpenedStore opened = ReportStore::open(path, OpenMode::readWrite);
    ASSERT_TRUE(opened.store) << opened.error;
    const std::string keyPath = (folder / "key.pem").string();
    ASSERT_EQ(writePrivateKey(generateKey().key, keyPath), "");
    LoadedKey first = loadPrivateKey(keyPath), second = generateKey();
    std::string firstId = keyIdentifier(first.key), secondId = keyIdentifier(second.key);
    ASSERT_EQ(
        opened.store->appendReports(std::vector{NewReport{checksumA, 1, "", Channel::https}}).error,
        "");
    ASSERT_TRUE(opened.store->startChain(std::move(first.key)).started);
    opened.store.reset();

    opened = ReportStore::open(path, OpenMode::readWrite);
    ASSERT_TRUE(opened.store) << opened.error;
    ChainStart refused = opened.store->startChain(std::move(second.key));
    EXPECT_FALSE(refused.started);
    EXPECT_EQ(refused.error,
              "baza ma łańcuch zgłoszeń klucza " + firstId + " (odcisk " + keyFingerprint(firstId) +
                  "), a --receipt-key to klucz " + secondId + " (odcisk " +
                  keyFingerprint(secondId) +
                  "); podpisywanie innym kluczem zerwałoby łańcuch, który mógł już zostać "
                  "opublikowany: podaj klucz, z którym baza działała");
    // Refused, the store signs nothing: the next report is linked, unsigned.
    BatchResult committed = opened.store->commit({{{checksumB, 2, "", Channel::https}}, {}});
    EXPECT_EQ(committed.receiptCodes, (std::vector<std::string>{""}));
    ChainRead chain = opened.store->readChain();
    EXPECT_EQ(chain.keyIdentifier, firstId);
    ASSERT_EQ(chain.rows.size(), 2u);
    EXPECT_TRUE(chain.rows[1].link.has_value());
    EXPECT_FALSE(chain.rows[1].signature.has_value());

    ChainStart same = opened.store->startChain(loadPrivateKey(keyPath).key);
    EXPECT_EQ(same.error, "");
    EXPECT_FALSE(same.started);
    EXPECT_EQ(opened.store->commit({{{checksumB, 3, "", Channel::https}}, {}}).receiptCodes.size(),
              1u);
    EXPECT_TRUE(opened.store->readChain().rows.back().signature.has_value());
}

TEST_F(StorageTest, KeepsEverySmsMessageOnceAndMakesReportsOfTheReportsAlone)
{
    OpenedStore opened = ReportStore::open(path, OpenMode::readWrite);
    ASSERT_TRUE(opened.store) << opened.error;
    sqlite3 *database = connectionOf(*opened.store);
    ReportStore &store = *opened.store;
    SmsMessage report{"+48600100200", 3'000'000,          "Zglaszam 62 plik " + checksumA,
                      "IN_a",         SmsReading::report, 0x62,
                      checksumA};
    SmsMessage chatter{
        "+48600100201", 1'000'000, "Kiedy wyniki?", "IN_b", SmsReading::notReport, 0, ""};
    SmsMessage cut{
        "+48600100202", 2'000'000, "zglaszam 62 plik abc", "IN_c", SmsReading::cutShort, 0, ""};
    SmsStoreResult first = store.storeSmsMessages(std::vector{report, chatter, cut});
    ASSERT_EQ(first.error, "");
    EXPECT_EQ(first.added, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(first.reportNumbers, (std::vector<std::int64_t>{1, 0, 0}));

    // The same messages again, from another source, add nothing; the same
    // text from the same sender at another time, past the window within
    // which it is taken for the same message, is another report.
    SmsMessage again = report;
    again.source = "phone.csv:2";
    SmsMessage later = report;
    later.received += sameSmsWindow + 1;
    SmsStoreResult second = store.storeSmsMessages(std::vector{again, chatter, later, later});
    ASSERT_EQ(second.error, "");
    EXPECT_EQ(second.added, (std::vector<bool>{false, false, true, false}));
    EXPECT_EQ(second.reportNumbers, (std::vector<std::int64_t>{0, 0, 2, 0}));

    ReadResult reports = store.readReports();
    ASSERT_EQ(reports.reports.size(), 2u);
    EXPECT_EQ(reports.reports[0].report.channel, Channel::sms);
    EXPECT_EQ(reports.reports[0].report.clientAddress, "+48600100200");
    EXPECT_EQ(reports.reports[0].report.received, 3'000'000);

    SmsReadResult messages = store.readSmsMessages();
    ASSERT_EQ(messages.error, "");
    ASSERT_EQ(messages.messages.size(), 4u);
    EXPECT_EQ(messages.messages[0].message.text, "Kiedy wyniki?");
    EXPECT_EQ(messages.messages[0].message.reading, SmsReading::notReport);
    EXPECT_EQ(messages.messages[1].message.reading, SmsReading::cutShort);
    EXPECT_EQ(messages.messages[2].message.source, "IN_a");
    EXPECT_EQ(messages.messages[2].message.statedTime, 0x62);
    EXPECT_EQ(messages.messages[2].message.sha256, checksumA);
    EXPECT_EQ(messages.messages[2].reportNumber, 1);

    EXPECT_NE(execute(database, "UPDATE sms_messages SET text = ''"), "");
    EXPECT_NE(execute(database, "DELETE FROM sms_messages"), "");
    // A report with a bad checksum stores none of its batch.
    SmsMessage bad = report;
    bad.received = 9 * sameSmsWindow;
    bad.sha256 = "ABC";
    SmsMessage fine = chatter;
    fine.received = 10 * sameSmsWindow;
    EXPECT_NE(store.storeSmsMessages(std::vector{fine, bad}).error, "");
    EXPECT_EQ(store.readSmsMessages().messages.size(), 4u);
}

// The phone's webhook stores a message at the network's time; the phone's
// backup or a CSV of it, read later by import-sms, has the time the phone
// took it in, a second or so after. Whichever comes first, the other is the
// same message and adds nothing; only the same sender and text count.
TEST_F(StorageTest, TakesTheSameSenderAndTextWithinTwoMinutesForTheSameMessage)
{
    const std::string text = "zglaszam 62 plik " + checksumA;
    const UnixMicros webhookTime = 1'700'000'000'000'000;
    struct Case {
        const char *what;
        std::string sender;
        std::string text;
        std::int64_t after; // microseconds after the webhook's message
        bool added;
    };
    const Case cases[] = {
        {"backup, 1 s later", "+48600100200", text, 1'000'000, false},
        {"CSV, 1 s earlier", "+48600100200", text, -1'000'000, false},
        {"at the window's edge", "+48600100200", text, sameSmsWindow, false},
        {"past the window", "+48600100200", text, sameSmsWindow + 1, true},
        {"before the window", "+48600100200", text, -sameSmsWindow - 1, true},
        {"another sender", "+48600100201", text, 1'000'000, true},
        {"another text", "+48600100200", text + " ", 1'000'000, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const char *suffix : {"", "-wal", "-shm"})
            std::filesystem::remove(path + suffix);
        OpenedStore opened = ReportStore::open(path, OpenMode::readWrite);
        ASSERT_TRUE(opened.store) << opened.error;
        SmsMessage fromWebhook{"+48600100200",        webhookTime, text, "webhook, zdarzenie E1",
                               SmsReading::notReport, 0,           ""};
        classifySmsMessage(fromWebhook);
        BatchResult webhook = opened.store->commit(WriteBatch{{}, {fromWebhook}});
        ASSERT_EQ(webhook.error, "");
        ASSERT_EQ(webhook.sms.reportNumbers, (std::vector<std::int64_t>{1}));

        SmsMessage imported{
            c.sender, webhookTime + c.after, c.text, "kopia.xml", SmsReading::notReport, 0, ""};
        classifySmsMessage(imported);
        SmsStoreResult stored = opened.store->storeSmsMessages(std::vector{imported, imported});
        ASSERT_EQ(stored.error, "");
        EXPECT_EQ(stored.added, (std::vector<bool>{c.added, false}));
        EXPECT_EQ(opened.store->readReports().reports.size(), c.added ? 2u : 1u);
        EXPECT_EQ(opened.store->readSmsMessages().messages.size(), c.added ? 2u : 1u);
    }
}

TEST_F(StorageTest, ReadsTextsWholeNotUpToTheirFirstNulByte)
{
    OpenedStore opened = ReportStore::open(path, OpenMode::readWrite);
    ASSERT_TRUE(opened.store) << opened.error;
    using namespace std::string_literals;
    // A database written before such bytes were refused may hold them.
    SmsMessage message{"+48\0"
                       "600"s,
                       1'000'000,
                       "zglaszam\0 po NUL"s,
                       "a\0b.txt"s,
                       SmsReading::notReport,
                       0,
                       ""};
    ASSERT_EQ(opened.store->storeSmsMessages(std::vector{message}).error, "");
    std::string insert = "INSERT INTO reports (sha256, received_us, client_address, channel) "
                         "VALUES ('" +
                         checksumA + "', 2, '192.0.2.1' || char(0) || 'x', 'https')";
    ASSERT_EQ(execute(connectionOf(*opened.store), insert.c_str()), "");
    SmsReadResult messages = opened.store->readSmsMessages();
    ASSERT_EQ(messages.messages.size(), 1u);
    EXPECT_EQ(messages.messages[0].message.sender, message.sender);
    EXPECT_EQ(messages.messages[0].message.text, message.text);
    EXPECT_EQ(messages.messages[0].message.source, message.source);
    ReadResult reports = opened.store->readReports();
    ASSERT_EQ(reports.reports.size(), 1u);
    EXPECT_EQ(reports.reports[0].report.clientAddress, "192.0.2.1\0x"s);
}

TEST_F(StorageTest, AReadThatFailsToStartLeavesNoTransactionOpen)
{
    // The status page reads through one connection for as long as the
    // server runs: a transaction left open by one failed start would make
    // every later start fail, long after the cause was gone.
    OpenedStore opened = ReportStore::open(path, OpenMode::readWrite);
    ASSERT_TRUE(opened.store) << opened.error;
    sqlite3 *database = connectionOf(*opened.store);
    ReportStore &store = *opened.store;
    ASSERT_EQ(execute(database, "ALTER TABLE reports RENAME TO reports_away"), "");
    FigureTally tally;
    EXPECT_NE(store.tallyNewRows(tally, 1), "");
    EXPECT_NE(store.readForExport().error, "");
    ASSERT_EQ(execute(database, "ALTER TABLE reports_away RENAME TO reports"), "");
    EXPECT_EQ(store.tallyNewRows(tally, 1), "");
    EXPECT_EQ(store.readForExport().error, "");
}

} // namespace

namespace
{

// The reports the main file alone holds: read from a copy of it, without
// the log, while the store that wrote them is still open.
std::size_t reportsInTheMainFileAlone(const std::string &path, const std::string &copy)
{
    std::filesystem::copy_file(path, copy);
    sqlite3 *raw = nullptr;
    sqlite3_open_v2(copy.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt *count = nullptr;
    sqlite3_prepare_v2(raw, "SELECT count(*) FROM reports", -1, &count, nullptr);
    std::size_t reports = sqlite3_step(count) == SQLITE_ROW ? sqlite3_column_int(count, 0) : 0;
    sqlite3_finalize(count);
    sqlite3_close(raw);
    return reports;
}

} // namespace

TEST_F(StorageTest, ALogDeletedUnderTheStoreIsToldAndSavedIntoTheMainFile)
{
    OpenedStore opened = ReportStore::open(path, OpenMode::readWrite);
    ASSERT_TRUE(opened.store) << opened.error;
    NewReport report{checksumA, 1'000'000, "192.0.2.7", Channel::https};
    ASSERT_EQ(opened.store->appendReports(std::vector{report, report, report}).error, "");
    EXPECT_EQ(opened.store->checkFile(), "");
    // The commits are in the log only: the file the path no longer names.
    EXPECT_EQ(reportsInTheMainFileAlone(path, (folder / "before").string()), 0u);
    std::filesystem::remove(path + "-wal");
    EXPECT_EQ(opened.store->checkFile(), "dziennik zapisu bazy " + path + "-wal został usunięty");

    LogSave saved = opened.store->saveLog();
    EXPECT_EQ(saved.error, "");
    EXPECT_TRUE(saved.copied);
    EXPECT_EQ(reportsInTheMainFileAlone(path, (folder / "after").string()), 3u);
}

// With the main file gone, what was committed lives in the file the store
// holds open and in its log; the rescued copy holds all of it, on its own.
TEST_F(StorageTest, ADeletedDatabaseIsRescuedWholeIntoANewFileBesideIt)
{
    OpenedStore opened = ReportStore::open(path, OpenMode::readWrite);
    ASSERT_TRUE(opened.store) << opened.error;
    NewReport report{checksumA, 1'000'000, "192.0.2.7", Channel::https};
    ASSERT_EQ(opened.store->appendReports(std::vector{report, report}).error, "");
    ASSERT_EQ(sqlite3_wal_checkpoint_v2(connectionOf(*opened.store), "main",
                                        SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_EQ(opened.store->appendReports(std::vector{report}).error, ""); // in the log only
    std::filesystem::remove(path);
    EXPECT_FALSE(opened.store->mainFileInPlace());

    const UnixMicros now = 1766162820'000000; // 2025-12-19 16:47:00 UTC
    RescuedCopy first = opened.store->rescueCopy(now);
    ASSERT_EQ(first.error, "");
    EXPECT_EQ(first.path, path + ".uratowana-2025-12-19T164700Z");
    RescuedCopy second = opened.store->rescueCopy(now);
    EXPECT_EQ(second.path, path + ".uratowana-2025-12-19T164700Z-2");
    opened.store.reset();

    // Put at the path, the copy opens as the database it was, with nothing
    // beside it.
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path + "-shm");
    std::filesystem::rename(first.path, path);
    OpenedStore restored = ReportStore::open(path, OpenMode::readWriteExisting);
    ASSERT_TRUE(restored.store) << restored.error;
    ReadResult read = restored.store->readReportsByNumber();
    ASSERT_EQ(read.error, "");
    ASSERT_EQ(read.reports.size(), 3u);
    EXPECT_EQ(read.reports[2].number, 3);
    AppendResult next = restored.store->appendReports(std::vector{report});
    EXPECT_EQ(next.numbers, std::vector<std::int64_t>{4});
}
