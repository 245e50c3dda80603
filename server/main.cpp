// zglos-serwer: the organizers' side of the contest. It receives the
// checksums that contestants' zglos programs post, takes in the SMS reports,
// and tells for each handed-in solution whether it was reported in time.

#include "server/base/text.hpp"
#include "server/commands/audit.hpp"
#include "server/commands/check_receipt.hpp"
#include "server/commands/checkpoint.hpp"
#include "server/commands/export.hpp"
#include "server/commands/import_sms.hpp"
#include "server/commands/proof.hpp"
#include "server/commands/receipt_key.hpp"
#include "server/commands/serve.hpp"
#include "server/commands/verify.hpp"
#include "server/commands/witness.hpp"

#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace
{

constexpr char usageText[] =
    "Użycie: zglos-serwer POLECENIE [OPCJE]\n"
    "\n"
    "Polecenia:\n"
    "  serve          przyjmuje zgłoszenia sum kontrolnych przez HTTPS\n"
    "  export         wypisuje wszystkie zgłoszenia jako CSV\n"
    "  import-sms     wczytuje zgłoszenia SMS do bazy\n"
    "  verify         mówi, czy rozwiązania zgłoszono w terminie\n"
    "  keygen         tworzy klucz, którym serwer podpisuje potwierdzenia\n"
    "  public-key     wypisuje klucz publiczny potwierdzeń do ogłoszenia\n"
    "  check-receipt  sprawdza, czy potwierdzenie zgłoszenia jest prawdziwe\n"
    "  checkpoint     podpisuje później punkt kontrolny łańcucha zgłoszeń\n"
    "  proof          wypisuje dowód włączenia zgłoszenia do dziennika\n"
    "  audit          sprawdza łańcuch zgłoszeń w bazie albo na liście po etapie\n"
    "  witness        świadek: kontrasygnuje punkty kontrolne zgodne z poprzednimi\n"
    "\n"
    "Opcje polecenia opisuje „zglos-serwer POLECENIE --help”.\n";

// Ties a command's name to the function that runs it. The function gets the arguments after the
// name, and what it returns becomes the program's exit status.
struct Subcommand {
    std::string_view name;
    int (*run)(std::span<const std::string> args);
};

// main looks commands up here, while the list in usageText is typed by hand, so a new command
// needs a line in both.
constexpr Subcommand subcommands[] = {
    {"serve", server::runServe},
    {"export", server::runExport},
    {"import-sms", server::runImportSms},
    {"verify", server::runVerify},
    {"keygen", server::runKeygen},
    {"public-key", server::runPublicKey},
    {"check-receipt", server::runCheckReceipt},
    {"checkpoint", server::runCheckpoint},
    {"proof", server::runProof},
    {"audit", server::runAudit},
    {"witness", server::runWitness},
};

} // namespace

int main(int argc, char *argv[])
{
    // With argc 0, argv + 1 would lie past argv + argc; this way both ends are equal and args is
    // empty.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (args.empty()) {
        std::fputs(usageText, stderr);
        // Status 2 marks a call without a known command, here and at the end of main.
        return 2;
    }
    // Help that was asked for is a success, so it goes to stdout with status 0.
    if (args[0] == "--help" || args[0] == "-h") {
        std::fputs(usageText, stdout);
        return 0;
    }
    for (const Subcommand &subcommand : subcommands) {
        // Names must match in full: "check" finds neither check-receipt nor checkpoint. The span
        // only points into args, which lives until main returns.
        if (args[0] == subcommand.name)
            return subcommand.run(std::span(args).subspan(1));
    }
    std::string unknown = server::logLine("nieznane polecenie: " + args[0]) + "\n\n" + usageText;
    std::fputs(unknown.c_str(), stderr);
    return 2;
}
