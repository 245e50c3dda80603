#include "client/run/run.hpp"

#include "client/fingerprint/fingerprint.hpp"
#include "client/onlinereport/onlinereport.hpp"
#include "client/prompt/prompt.hpp"
#include "client/smsreport/smsreport.hpp"

namespace client
{

namespace
{

constexpr char sendQuestion[] = "Czy wysłać przez Internet? [t/N] > ";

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
    if (askQuestion(sendQuestion))
        sendChecksumOverInternet(*result.checksum);
}

} // namespace client
