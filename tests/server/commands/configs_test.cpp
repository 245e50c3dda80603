// The options of export, import-sms and verify: what each takes, and each
// usage error in Polish, as serve's are tested.

#include "server/commands/audit.hpp"
#include "server/commands/checkpoint.hpp"
#include "server/commands/export.hpp"
#include "server/commands/import_sms.hpp"
#include "server/commands/verify.hpp"

#include <gtest/gtest.h>

using namespace server;

namespace
{

using Args = std::vector<std::string>;

TEST(ParseExportConfig, TakesTheDatabaseAndWhatToList)
{
    ParsedConfig<ExportConfig> reports = parseExportConfig(Args{"--db", "z.sqlite"});
    // ASSERT, not EXPECT: the config is worth looking at only when there is no error.
    ASSERT_EQ(reports.error, "");
    EXPECT_EQ(reports.config.databasePath, "z.sqlite");
    EXPECT_FALSE(reports.config.smsMessages);
    // The option's value is joined with "=" here and stands apart above; both spellings have to
    // give the same path.
    ParsedConfig<ExportConfig> sms = parseExportConfig(Args{"--sms-messages", "--db=z.sqlite"});
    ASSERT_EQ(sms.error, "");
    EXPECT_TRUE(sms.config.smsMessages);
    EXPECT_FALSE(sms.config.publicList);
    ParsedConfig<ExportConfig> published = parseExportConfig(Args{"--public", "--db", "z.sqlite"});
    ASSERT_EQ(published.error, "");
    EXPECT_TRUE(published.config.publicList);
    EXPECT_FALSE(published.config.smsMessages);
    EXPECT_FALSE(reports.config.publicList);
    EXPECT_TRUE(parseExportConfig(Args{"--help"}).help);
    // Each row has one mistake, so the table doesn't fix which error wins when there are several.
    // The first row has no arguments at all, which is why failures print the whole list and not
    // its first element.
    struct Case {
        Args args;
        std::string error;
    } cases[] = {
        {{}, "brak opcji --db"},
        {{"--db", "z", "extra"}, "nieoczekiwany argument: extra"},
        {{"--db"}, "opcja --db wymaga wartości"},
        {{"--db", "z", "--csv"}, "nieznana opcja: --csv"},
        {{"--db", "z", "--public", "--sms-messages"},
         "opcje --sms-messages i --public wykluczają się"},
        {{"--db", "z", "--public=tak"}, "opcja --public nie przyjmuje wartości"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parseExportConfig(c.args).error, c.error) << testing::PrintToString(c.args);
}

// The list and the database are alternatives: one of them is required, and giving both is an
// error. The public key is required with either.
TEST(ParseAuditConfig, TakesADatabaseOrAListAndACheckpoint)
{
    ParsedConfig<AuditConfig> database =
        parseAuditConfig(Args{"--db", "z.sqlite", "--public-key", "k.pem"});
    ASSERT_EQ(database.error, "");
    EXPECT_EQ(database.config.databasePath, "z.sqlite");
    // An empty path stands for an option that wasn't given. That is why "--checkpoint=" is refused
    // below: taken as it stands, it would look like no checkpoint and the comparison would be
    // skipped silently.
    EXPECT_EQ(database.config.listPath, "");
    EXPECT_EQ(database.config.checkpointPath, "");
    ParsedConfig<AuditConfig> list = parseAuditConfig(
        Args{"--list", "lista.csv", "--public-key", "k.pem", "--checkpoint", "punkt.txt"});
    ASSERT_EQ(list.error, "");
    EXPECT_EQ(list.config.databasePath, "");
    EXPECT_EQ(list.config.listPath, "lista.csv");
    EXPECT_EQ(list.config.checkpointPath, "punkt.txt");
    // --log-checkpoint goes with --list only, so the row that pairs it with --db fails although
    // its value is good, and the row with an empty value uses --list to reach the other error.
    struct Case {
        Args args;
        std::string error;
    } cases[] = {
        {{"--public-key", "k"}, "brak opcji --db PLIK albo --list PLIK"},
        {{"--db", "z", "--list", "l", "--public-key", "k"}, "opcje --db i --list wykluczają się"},
        {{"--list", "l"}, "brak opcji --public-key PLIK"},
        {{"--db", "z", "--public-key", "k", "--checkpoint="},
         "--checkpoint wymaga pliku punktu kontrolnego"},
        {{"--db", "z", "--public-key", "k", "--log-checkpoint", "d.txt"},
         "--log-checkpoint sprawdza opublikowaną listę: podaj --list"},
        {{"--list", "l", "--public-key", "k", "--log-checkpoint="},
         "--log-checkpoint wymaga pliku punktu kontrolnego dziennika"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parseAuditConfig(c.args).error, c.error) << testing::PrintToString(c.args);
}

TEST(ParseCheckpointConfig, TakesTheDatabaseTheMomentAndTheKey)
{
    ParsedConfig<CheckpointConfig> parsed = parseCheckpointConfig(
        Args{"--db", "z", "--at", "2022-03-27T23:59:59+02:00", "--receipt-key", "k.pem"});
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.config.databasePath, "z");
    EXPECT_EQ(parsed.config.keyPath, "k.pem");
    // 23:59:59 at +02:00 is 21:59:59 UTC, which is this number of seconds.
    EXPECT_EQ(parsed.config.at.unixSeconds, 1648418399);
    // The offset is kept beside the moment, since the seconds alone can't tell in which local time
    // it was given.
    EXPECT_EQ(parsed.config.at.utcOffsetSeconds, 7200);
    // The last row's time has no offset and so doesn't name one moment; it is refused, with the
    // text given repeated at the end of the message.
    struct Case {
        Args args;
        std::string error;
    } cases[] = {
        {{"--at", "2022-03-27T23:59:59Z", "--receipt-key", "k"}, "brak opcji --db"},
        {{"--db", "z", "--receipt-key", "k"}, "brak opcji --at"},
        {{"--db", "z", "--at", "2022-03-27T23:59:59Z"}, "brak opcji --receipt-key"},
        {{"--db", "z", "--at", "2022-03-27 23:59", "--receipt-key", "k"},
         "--at wymaga czasu ISO 8601 z przesunięciem, np. 2022-03-27T23:59:59+02:00: "
         "2022-03-27 23:59"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parseCheckpointConfig(c.args).error, c.error) << testing::PrintToString(c.args);
}

// Exactly one of three sources has to be given, and the path is the value of the option that names
// it. A zone is accepted with the Gammu inbox alone, and leaving it out there is no error.
TEST(ParseImportSmsConfig, TakesOneSourceAndAZoneOnlyForTheInbox)
{
    struct Good {
        Args args;
        SmsSource source;
        std::string path;
        // nullopt when --zone wasn't given, so that isn't confused with a zone that is an empty
        // text. The row with "Europe/Warsaw" needs a system that knows this zone.
        std::optional<std::string> zone;
    } goods[] = {
        {{"--db", "z", "--csv", "telefon.csv"}, SmsSource::csv, "telefon.csv", std::nullopt},
        {{"--db", "z", "--android-backup", "sms.xml"},
         SmsSource::androidBackup,
         "sms.xml",
         std::nullopt},
        {{"--db", "z", "--gammu-inbox", "/var/spool/gammu/inbox"},
         SmsSource::gammuInbox,
         "/var/spool/gammu/inbox",
         std::nullopt},
        {{"--db", "z", "--gammu-inbox", "in", "--zone", "Europe/Warsaw"},
         SmsSource::gammuInbox,
         "in",
         "Europe/Warsaw"},
    };
    for (const Good &good : goods) {
        ParsedConfig<ImportSmsConfig> parsed = parseImportSmsConfig(good.args);
        // A failure here ends the whole test, so the sources after it in the table are not tried.
        ASSERT_EQ(parsed.error, "") << testing::PrintToString(good.args);
        EXPECT_EQ(parsed.config.databasePath, "z");
        EXPECT_EQ(parsed.config.source, good.source);
        EXPECT_EQ(parsed.config.sourcePath, good.path);
        EXPECT_EQ(parsed.config.zone, good.zone);
    }
    // One message serves both mistakes, no source and two sources.
    const std::string oneSource = "podaj jedno źródło: --gammu-inbox, --csv albo --android-backup";
    struct Bad {
        Args args;
        std::string error;
    } bads[] = {
        {{"--csv", "a.csv"}, "brak opcji --db"},
        {{"--db", "z"}, oneSource},
        {{"--db", "z", "--csv", "a.csv", "--android-backup", "b.xml"}, oneSource},
        {{"--db", "z", "--csv", "a.csv", "--zone", "Europe/Warsaw"},
         "--zone dotyczy tylko --gammu-inbox (czasy w CSV i w kopii z telefonu mają "
         "przesunięcie)"},
        {{"--db", "z", "--csv", "a.csv", "b.csv"}, "nieoczekiwany argument: b.csv"},
    };
    for (const Bad &bad : bads)
        EXPECT_EQ(parseImportSmsConfig(bad.args).error, bad.error)
            << testing::PrintToString(bad.args);
    // A zone the system does not know is a usage error, named by the zone check.
    EXPECT_NE(parseImportSmsConfig(Args{"--db", "z", "--gammu-inbox", "in", "--zone", "Mars/Olymp"})
                  .error,
              "");
}

TEST(ParseVerifyConfig, TakesDatabaseDeadlineAndPaths)
{
    // --csv is a flag here, unlike in import-sms, where it takes a path: "a" after it is the first
    // of the paths, not its value.
    ParsedConfig<VerifyConfig> parsed = parseVerifyConfig(
        Args{"--db", "z", "--deadline", "2022-03-27T23:59:59+02:00", "--csv", "a", "b/"});
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.config.databasePath, "z");
    EXPECT_EQ(parsed.config.deadline.unixSeconds, 1648418399);
    EXPECT_EQ(parsed.config.deadline.utcOffsetSeconds, 7200);
    EXPECT_TRUE(parsed.config.csv);
    // Paths keep their order and are stored as typed, with the slash at the end of "b/".
    EXPECT_EQ(parsed.config.paths, (Args{"a", "b/"}));
    // The accepted form with "Z" in the other rows shows that it counts as an offset; the row
    // without one is refused with the text given quoted in the message.
    struct Case {
        Args args;
        std::string error;
    } cases[] = {
        {{"--deadline", "2022-03-27T23:59:59Z", "a"}, "brak opcji --db"},
        {{"--db", "z", "a"}, "brak opcji --deadline"},
        {{"--db", "z", "--deadline", "2022-03-27 23:59", "a"},
         "termin „2022-03-27 23:59” nie jest czasem ISO 8601 z przesunięciem, np. "
         "2022-03-27T23:59:59+02:00"},
        {{"--db", "z", "--deadline", "2022-03-27T23:59:59Z"},
         "nie podano plików ani katalogów z rozwiązaniami"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parseVerifyConfig(c.args).error, c.error) << testing::PrintToString(c.args);
}

} // namespace
