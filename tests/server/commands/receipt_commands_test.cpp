// The options of keygen, public-key and check-receipt: what each takes and
// each usage error said in Polish.

#include "server/commands/check_receipt.hpp"
#include "server/commands/receipt_key.hpp"

#include <gtest/gtest.h>

using namespace server;

namespace
{

// Checks two option parsers, one for checking receipts and one for the receipt key, by passing
// argument lists and comparing fields or full error texts. This constant is the valid checksum
// from which the tests derive an upper-case form and two broken ones.
const std::string checksum = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

TEST(ParseCheckReceiptConfig, TakesKeyChecksumInEitherCaseAndAnAnswerFile)
{
    std::string upper = checksum;
    // The cast to unsigned char matters because toupper is undefined for negative char values.
    for (char &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Mixes the joined form with an equals sign and the form with a separate value; both must be
    // understood. The bare argument is the answer file.
    ParsedConfig<CheckReceiptConfig> parsed = parseCheckReceiptConfig(
        std::vector<std::string>{"--public-key=klucz.pem", "--checksum", upper, "odpowiedz.txt"});
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.config.publicKeyPath, "klucz.pem");
    // Upper-case input is stored in lower case, so later comparisons need only one form.
    EXPECT_EQ(parsed.config.checksum, checksum);
    EXPECT_EQ(parsed.config.answerPath, "odpowiedz.txt");

    parsed = parseCheckReceiptConfig(std::vector<std::string>{"--public-key", "k.pem"});
    ASSERT_EQ(parsed.error, "");
    // A checksum not given is nullopt, while a missing answer path is an empty string.
    EXPECT_EQ(parsed.config.checksum, std::nullopt);
    EXPECT_EQ(parsed.config.answerPath, "");
    EXPECT_EQ(parsed.config.deadline, std::nullopt);
    EXPECT_TRUE(parseCheckReceiptConfig(std::vector<std::string>{"--help"}).help);

    parsed = parseCheckReceiptConfig(std::vector<std::string>{"--public-key", "k.pem", "--deadline",
                                                              "2022-03-27T23:59:59+02:00"});
    ASSERT_EQ(parsed.error, "");
    ASSERT_TRUE(parsed.config.deadline);
    // 23:59:59 at +02:00 is 21:59:59 UTC, which is this number of seconds. The offset of 7200 is
    // kept beside it, so the local time can be restored.
    EXPECT_EQ(parsed.config.deadline->unixSeconds, 1648418399);
    EXPECT_EQ(parsed.config.deadline->utcOffsetSeconds, 7200);
}

TEST(ParseCheckReceiptConfig, ReportsEachUsageErrorInPolish)
{
    // The two bad checksums differ in kind: substr(1) leaves 63 digits, and adding g brings the
    // length back to 64 with a character that is not hexadecimal. An empty public key path counts
    // as a missing option.
    struct Case {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--checksum", checksum}, "brak opcji --public-key PLIK"},
        {{"--public-key", ""}, "brak opcji --public-key PLIK"},
        {{"--public-key", "k", "--checksum", checksum.substr(1)},
         "--checksum wymaga sumy SHA-256: 64 cyfr szesnastkowych: " + checksum.substr(1)},
        {{"--public-key", "k", "--checksum", checksum.substr(1) + "g"},
         "--checksum wymaga sumy SHA-256: 64 cyfr szesnastkowych: " + checksum.substr(1) + "g"},
        {{"--public-key", "k", "a.txt", "b.txt"}, "nieoczekiwany argument: b.txt"},
        {{"--public-key", "k", "--deadline", "2022-03-27T23:59:59+02:00", "--checkpoint", "p.txt"},
         "opcje --deadline i --checkpoint wykluczają się"},
        {{"--public-key", "k", "--deadline", "27.03.2022"},
         "--deadline wymaga czasu RRRR-MM-DDTGG:MM:SS z przesunięciem (np. "
         "2022-03-27T23:59:59+02:00): 27.03.2022"},
        {{"--public-key", "k", "--checkpoint", ""}, "--checkpoint wymaga pliku punktu kontrolnego"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parseCheckReceiptConfig(c.args).error, c.error);
}

TEST(ParseReceiptKeyConfig, TakesTheKeyFileAlone)
{
    ParsedConfig<ReceiptKeyConfig> parsed =
        parseReceiptKeyConfig(std::vector<std::string>{"--receipt-key", "/etc/k.pem"});
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.config.keyPath, "/etc/k.pem");
    EXPECT_EQ(parseReceiptKeyConfig(std::vector<std::string>{}).error,
              "brak opcji --receipt-key PLIK");
    EXPECT_EQ(parseReceiptKeyConfig(std::vector<std::string>{"--receipt-key", "k", "x"}).error,
              "nieoczekiwany argument: x");
    // Only the presence of an error is required here, not its wording.
    EXPECT_NE(parseReceiptKeyConfig(std::vector<std::string>{"--public-key", "k"}).error, "");
    parsed = parseReceiptKeyConfig(
        std::vector<std::string>{"--receipt-key", "k", "--name", "swiadek.example.edu/w1"});
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.config.name, "swiadek.example.edu/w1");
    // An empty name, one with a space and one with a plus sign share one message, which ends with
    // the rejected name.
    for (std::string name : {"", "a b", "a+b"})
        EXPECT_EQ(
            parseReceiptKeyConfig(std::vector<std::string>{"--receipt-key", "k", "--name", name})
                .error,
            "--name wymaga niepustej nazwy bez spacji i bez „+”, np. "
            "swiadek.example.edu/w1: " +
                name);
}

} // namespace
