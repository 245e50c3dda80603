// auditChain over a chain as a database holds it: clean, then with each
// kind of edit made behind the server's back, each found at the first
// report it touches and named with why.

#include "server/commands/audit.hpp"
#include "server/evidence/receipt.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace server;

namespace
{

// Four reports signed and linked as serve stores them, the first two before
// the chain had a key (unsigned), and the key that signed the others.
struct SignedChain {
    // Made anew for each SignedChain, so two chains never share links or signatures.
    KeyHandle key = generateKey().key;
    std::vector<ChainRow> rows;

    SignedChain()
    {
        std::string id = keyIdentifier(key);
        // The chain starts from the key's identifier, so the same reports under another key have
        // different links from the first one on.
        std::string link = firstLink(id);
        for (std::int64_t number = 1; number <= 4; ++number) {
            // Report 2 is the only SMS one; 1, 3 and 4 came over HTTPS. Times rise by one
            // microsecond a report, and each checksum is the report's digit 64 times, so no two
            // reports share facts.
            ReceiptFacts facts{number, 1648418398'000000 + number, number == 2 ? "sms" : "https",
                               std::string(64, char('0' + number))};
            // Each link is made from the one before it and this report's facts. The signature
            // isn't among them, so replacing a signature leaves the links right.
            link = nextLink(id, link, facts);
            std::optional<std::string> signature;
            // Reports 1 and 2 stay unsigned. Report 1 is an HTTPS one, so the audit has to accept
            // a missing signature there, before the first signed report, and refuse it later.
            if (number > 2)
                signature = signReceipt(key, facts);
            rows.push_back({number, facts, link, signature});
        }
    }
};

TEST(AuditChain, AgreesWithAChainAsStoredAndCountsItsSignatures)
{
    SignedChain chain;
    // The last argument is the highest number the database has given out. It is what lets the
    // audit notice reports missing from the end.
    ChainAudit audit = auditChain(chain.key, chain.rows, 4);
    EXPECT_EQ(audit.differs, std::nullopt) << audit.reason;
    EXPECT_EQ(audit.reason, "");
    EXPECT_EQ(audit.reports, 4);
    EXPECT_EQ(audit.signedReports, 2);
    EXPECT_EQ(audit.unsignedReports, 2);
    ASSERT_EQ(audit.recomputed.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(audit.recomputed[i].link, *chain.rows[i].link);
    // Another key's chain is another chain.
    EXPECT_EQ(auditChain(generateKey().key, chain.rows, 4).differs, 1);

    // An SMS report imported with no server running is linked unsigned,
    // after signed ones too.
    std::string id = keyIdentifier(chain.key);
    // Its time is earlier than that of the four before it, and it still passes: the order of the
    // chain is by number, not by time.
    ReceiptFacts imported{5, 1648418000'000000, "sms", std::string(64, 'e')};
    // The empty signature is accepted after signed reports because the channel is "sms"; the same
    // row marked "https" is one of the edits refused below.
    chain.rows.push_back({5, imported, nextLink(id, *chain.rows[3].link, imported), {}});
    EXPECT_EQ(auditChain(chain.key, chain.rows, 5).differs, std::nullopt);
}

TEST(AuditChain, NamesTheFirstReportAnEditTouchesAndWhy)
{
    const std::string changedLink = "jego ogniwo w bazie nie jest przeliczonym";
    const std::string badSignature = "podpis jego potwierdzenia nie pasuje";
    struct Case {
        const char *edit;
        // Takes the rows, the last number given, which an edit that adds a report must raise, and
        // the key's identifier, needed to compute a link.
        std::function<void(std::vector<ChainRow> &, std::int64_t &, const std::string &)> apply;
        std::int64_t differs;
        // Each of these must occur somewhere in the audit's reason; the rest of the text is not
        // checked.
        std::vector<std::string> reasons;
    } cases[] = {
        {"a checksum changed",
         [](auto &rows, auto &, auto &) { rows[2].facts->sha256 = std::string(64, 'f'); },
         3,
         {"zgłoszenie nr 3 (", changedLink, badSignature}},
        {"a time changed in an unsigned report",
         [](auto &rows, auto &, auto &) { rows[1].facts->received -= 1'000'000; },
         2,
         {changedLink}},
        {"two reports swapped",
         [](auto &rows, auto &, auto &) {
             // Only checksum and time change places. Numbers, links and signatures stay, so report
             // 3 is the first whose link and signature both disagree with its facts.
             std::swap(rows[2].facts->sha256, rows[3].facts->sha256);
             std::swap(rows[2].facts->received, rows[3].facts->received);
         },
         3,
         {changedLink, badSignature}},
        {"a report deleted, its link left",
         [](auto &rows, auto &, auto &) { rows[1].facts.reset(); },
         2,
         {"zgłoszenie nr 2: nie ma go w bazie, choć zostało jego ogniwo"}},
        {"a report deleted with its link",
         [](auto &rows, auto &, auto &) { rows.erase(rows.begin() + 1); },
         3,
         {"przed nim nie ma zgłoszenia nr 2, choć baza nadała ten numer", changedLink}},
        {"the first two deleted with their links",
         [](auto &rows, auto &, auto &) { rows.erase(rows.begin(), rows.begin() + 2); },
         3,
         {"przed nim nie ma zgłoszeń nr 1–2, choć baza nadała te numery"}},
        {"the last two deleted with their links",
         [](auto &rows, auto &, auto &) { rows.resize(2); },
         3,
         {"po zgłoszeniu nr 2 nie ma zgłoszeń nr 3–4, choć baza nadała te numery"}},
        {"a report added with an earlier time and no link",
         [](auto &rows, auto &last, auto &) {
             // The number given out last goes up to 5 with the row, so what is found is the
             // missing link and not a number out of range.
             rows.push_back({5, ReceiptFacts{5, 1, "https", std::string(64, 'e')}, {}, {}});
             last = 5;
         },
         5,
         {"nie ma ogniwa łańcucha"}},
        {"a signature replaced by another report's",
         [](auto &rows, auto &, auto &) { rows[3].signature = rows[2].signature; },
         4,
         {badSignature}},
        {"a signature removed, the link left as it was",
         [](auto &rows, auto &, auto &) { rows[3].signature.reset(); },
         4,
         {"nie ma podpisu, a serwer z kluczem łańcucha podpisuje każde zgłoszenie HTTPS"}},
        {"an HTTPS report backdated, linked and left unsigned",
         [](auto &rows, auto &last, const std::string &id) {
             // The link is computed correctly, so it can't give the report away; the missing
             // signature on an HTTPS report after signed ones does.
             ReceiptFacts facts{5, 1648418000'000000, "https", std::string(64, 'e')};
             rows.push_back({5, facts, nextLink(id, *rows[3].link, facts), {}});
             last = 5;
         },
         5,
         {"nie ma podpisu"}},
        {"a report changed and its link recomputed: the signature still tells",
         [](auto &rows, auto &, const std::string &id) {
             // A link needs only the key's identifier, so it can be made again without the private
             // key, while a signature can't. The edit is to the last report, so no later link is
             // broken by it.
             rows[3].facts->sha256 = std::string(64, 'a');
             rows[3].link = nextLink(id, *rows[2].link, *rows[3].facts);
         },
         4,
         {badSignature}},
    };
    for (const Case &c : cases) {
        // A fresh chain for each case, as the edits change the rows in place.
        SignedChain chain;
        std::int64_t lastNumberGiven = 4;
        c.apply(chain.rows, lastNumberGiven, keyIdentifier(chain.key));
        // For "the last two deleted" rows 1 and 2 remain and agree with each other; only the 4
        // passed here shows that 3 and 4 are gone, and the first missing number, 3, is reported.
        ChainAudit audit = auditChain(chain.key, chain.rows, lastNumberGiven);
        EXPECT_EQ(audit.differs, c.differs) << c.edit << ": " << audit.reason;
        for (const std::string &reason : c.reasons)
            EXPECT_NE(audit.reason.find(reason), std::string::npos)
                << c.edit << ": " << audit.reason << "\nwithout: " << reason;
    }
}

TEST(AuditSmsReports, EachRestsOnAStoredMessageThatReadsAsIt)
{
    SignedChain chain; // report 2 is the SMS one
    // A reference into the chain's rows: adding or removing rows in this test would leave it
    // dangling.
    const ReceiptFacts &facts = *chain.rows[1].facts;
    auto message = [&](std::string text, UnixMicros received) {
        SmsMessage stored;
        stored.sender = "+48600100200";
        stored.received = received;
        stored.text = std::move(text);
        // The 2 after the message ties it to report 2. The case "a message of another report"
        // keeps the same text and time but ties them to 3, which leaves report 2 with no message.
        stored.source = "telefon.csv";
        return StoredSmsMessage{stored, 2};
    };
    // The text has to name the checksum held in the report; the cases below change the text, the
    // time or the tie one at a time.
    std::string report = "zglaszam 623fb5a0 plik " + facts.sha256;
    struct Case {
        const char *what;
        std::vector<StoredSmsMessage> messages;
        std::string reason; // empty: it rests on its message
    } cases[] = {
        {"its message", {message(report, facts.received)}, ""},
        {"its message as a phone widens it",
         {message("Zglaszam  623FB5A0 plik " + facts.sha256 + " -- Ala", facts.received)},
         ""},
        {"no message", {}, "nie ma zapisanego SMS-a, z którego je przyjęto"},
        {"a message of another report",
         {{message(report, facts.received).message, 3}},
         "nie ma zapisanego SMS-a"},
        {"a message that is no report",
         {message("Kiedy wyniki?", facts.received)},
         "jego zapisany SMS nie jest zgłoszeniem („Nie jest zgłoszeniem”)"},
        {"another checksum",
         {message("zglaszam 623fb5a0 plik " + std::string(64, 'f'), facts.received)},
         "jego zapisany SMS podaje inną sumę (ffff"},
        {"another time", {message(report, facts.received - 1)}, "odebrano o innym czasie"},
    };
    for (const Case &c : cases) {
        // The rows also hold three HTTPS reports with no message. An empty finding in the first
        // two cases shows that they aren't asked for one.
        SmsFinding finding = checkSmsReports(chain.rows, c.messages);
        if (c.reason.empty()) {
            EXPECT_EQ(finding.number, std::nullopt) << c.what << ": " << finding.reason;
            continue;
        }
        EXPECT_EQ(finding.number, 2) << c.what;
        // Position 0, not just found: the reason has to begin with the report's number.
        EXPECT_EQ(finding.reason.find("zgłoszenie nr 2 ("), 0u) << c.what << ": " << finding.reason;
        EXPECT_NE(finding.reason.find(c.reason), std::string::npos)
            << c.what << ": " << finding.reason;
    }
}

} // namespace
