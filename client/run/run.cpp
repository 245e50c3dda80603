#include "client/run/run.hpp"

#include "client/contest_settings.hpp"
#include "client/fingerprint/fingerprint.hpp"
#include "client/onlinereport/onlinereport.hpp"
#include "client/prompt/prompt.hpp"
#include "client/receipt/receipt.hpp"
#include "client/smsreport/smsreport.hpp"

#include <optional>
#include <string>

namespace client
{

namespace
{

constexpr char sendQuestion[] = "Czy wysłać przez Internet? [t/N] > ";

// Tells the contestant whether the stage's key signed the receipt in the
// server's answer, where the program was built with that key.
void reportReceipt(const std::string &answer, const ChecksumHex &sum)
{
    if (receiptPublicKey[0] == '\0')
        return;
    ReceiptVerdict verdict = checkReceipt(answer, sum, receiptPublicKey);
    printText(receiptVerdictLine(verdict, keyFingerprint(receiptPublicKey)) + "\n");
}

} // namespace

void handleFile(const std::string &fn)
{
    printText(fn + ": ");
    FileChecksum result = checksumFile(fn);
    if (!result.checksum) {
        printText(result.failure + "\n");
        return;
    }
    printText(*result.checksum + "\n");
    printText(getQRCode(*result.checksum) + "\n");
    if (!askQuestion(sendQuestion))
        return;
    std::optional<std::string> answer = sendChecksumOverInternet(*result.checksum);
    if (answer)
        reportReceipt(*answer, *result.checksum);
}

} // namespace client
