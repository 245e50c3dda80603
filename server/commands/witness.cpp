/*
 * Sets up and runs the witness on its port: signing key, record of cosigned checkpoints, TLS
 * context, request handler and listener, in that order, a failure being logged and ending with
 * status 1. Locals are destroyed in reverse, so the listener goes before what it was built from.
 * The listener serves requests while the calling thread only waits for signals. A termination
 * signal stops the listener and ends that wait, after which the listener is joined; SIGHUP swaps
 * the certificate without stopping.
 */
#include "server/commands/witness.hpp"

#include "server/base/options.hpp"
#include "server/base/text.hpp"
#include "server/commands/listen_options.hpp"
#include "server/commands/serve.hpp"
#include "server/net/address.hpp"
#include "server/net/tls.hpp"
#include "server/net/witnesshandler.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <ctime>

namespace server
{

namespace
{

namespace net = boost::asio;

constexpr char usageText[] =
    "Użycie: zglos-serwer witness --name NAZWA --witness-key PLIK --db PLIK\n"
    "            --listen ADRES:PORT (--cert PLIK --key PLIK | --http) --log KLUCZ[,KLUCZ…]\n"
    "\n"
    "Świadek dziennika zgłoszeń: przyjmuje punkty kontrolne dzienników (POST\n"
    "/add-checkpoint) i kontrasygnuje tylko te, które dowód zgodności łączy z ostatnim\n"
    "kontrasygnowanym punktem tego dziennika. Każdy kontrasygnowany punkt zapisuje\n"
    "na dysku, zanim odpowie. Pierwszy wiersz dziennika zdarzeń podaje klucz\n"
    "weryfikatora świadka do ogłoszenia.\n"
    "\n"
    "  --name NAZWA          nazwa świadka w kontrasygnatach, np. swiadek.example.edu/w1\n"
    "  --witness-key PLIK    klucz prywatny świadka (zglos-serwer keygen)\n"
    "  --db PLIK             baza świadka: ostatni kontrasygnowany punkt każdego dziennika\n"
    "  --listen ADRES:PORT   adres IP i port, np. [::]:443\n"
    "  --cert PLIK           łańcuch certyfikatów TLS w PEM\n"
    "  --key PLIK            klucz prywatny certyfikatu TLS\n"
    "  --http                bez TLS, tylko na adresie pętli zwrotnej (za pośrednikiem)\n"
    "  --log KLUCZ[,KLUCZ…]  klucze weryfikatora dzienników, którym świadek ufa\n"
    "                        (NAZWA+IDENTYFIKATOR+KLUCZ, jak wypisuje public-key --name)\n"
    "  --help                wypisuje ten opis\n";

constexpr OptionSpec optionSpecs[] = {
    {"name"}, {"witness-key"}, {"db"}, {"listen"}, {"cert"}, {"key"}, {"http", false}, {"log"},
};

// Stops the listener on SIGTERM or SIGINT; reloads the certificate on SIGHUP.
void awaitSignals(net::signal_set &signals, Listener &listener, const WitnessConfig &config,
                  CurrentTls *tls)
{
    // One wait handles one signal. After SIGHUP the function calls itself to wait again; after
    // SIGTERM or SIGINT it does not, so signalContext has no work left and its run() returns in
    // witness. The references captured here must live until then.
    signals.async_wait(
        [&signals, &listener, &config, tls](const boost::system::error_code &error, int signal) {
            if (error)
                return;
            if (signal == SIGHUP) {
                // Under --http there is nothing to reload, yet the signal is still caught, as its
                // default action would end the process.
                if (!tls) {
                    writeLogLine("SIGHUP: bez TLS nie ma certyfikatu do wczytania");
                } else if (LoadedTls loaded = loadTls(config.certPath, config.keyPath);
                           !loaded.context) {
                    // The new pair is loaded before anything is replaced, so a file that fails to
                    // load leaves the running certificate in use.
                    writeLogLine(loaded.error + "; zostaje poprzedni certyfikat");
                } else {
                    tls->replace(std::move(loaded.context));
                    writeLogLine("wczytano ponownie certyfikat i klucz");
                }
                return awaitSignals(signals, listener, config, tls);
            }
            writeLogLine("kończę pracę świadka");
            listener.stop();
        });
}

std::string listenUrl(const WitnessConfig &config)
{
    return (config.plainHttp ? "http://" : "https://") + endpointText(config.listen) +
           std::string(addCheckpointPath);
}

int witness(const WitnessConfig &config)
{
    LoadedKey key = loadPrivateKey(config.witnessKeyPath);
    if (!key.key) {
        writeLogLine(key.error);
        return 1;
    }
    // Made while `key` still owns the private key, which is moved into the handler further down.
    std::optional<NoteVerifier> verifier =
        noteVerifierOf(key.key, config.name, cosignatureNoteType);
    if (!verifier) {
        writeLogLine("OpenSSL nie podał klucza publicznego świadka");
        return 1;
    }
    // The first line, for the witness's operator to publish.
    writeLogLine("świadek " + config.name +
                 ", klucz weryfikatora: " + formatVerifierKey(*verifier));
    // Opened before the port, so no request can come in before the record is there to check it
    // against.
    WitnessState::Opened opened = WitnessState::open(config.databasePath);
    if (!opened.state) {
        writeLogLine(opened.error);
        return 1;
    }
    // Stays empty with --http; the listener's settings and the signal handler then get a null
    // pointer. It is declared before the listener so that it is destroyed after it.
    std::optional<CurrentTls> tls;
    if (!config.plainHttp) {
        LoadedTls loaded = loadTls(config.certPath, config.keyPath);
        if (!loaded.context) {
            writeLogLine(loaded.error);
            return 1;
        }
        tls.emplace(std::move(loaded.context));
    }
    WitnessHandler handler({config.name, std::move(key.key)}, config.logs, *opened.state,
                           [] { return static_cast<std::int64_t>(std::time(nullptr)); });
    Listener listener(witnessListenerSettings(tls ? &*tls : nullptr), handler);
    if (std::string error = listener.open(config.listen); !error.empty()) {
        writeLogLine("nie można nasłuchiwać na " + listenUrl(config) + ": " + error);
        return 1;
    }
    // The signals are registered before the listener starts, so one that arrives just after the
    // start waits for the handler instead of ending the process at once.
    net::io_context signalContext(1);
    net::signal_set signals(signalContext, SIGTERM, SIGINT, SIGHUP);
    awaitSignals(signals, listener, config, tls ? &*tls : nullptr);
    listener.start();
    std::string logs;
    for (const NoteVerifier &log : config.logs)
        logs += (logs.empty() ? "" : ", ") + log.keyName;
    writeLogLine("przyjmuję punkty kontrolne na " + listenUrl(config) + " (dzienniki: " + logs +
                 "; baza " + config.databasePath + ")");
    signalContext.run(); // until SIGTERM or SIGINT
    // The signal handler asked for the stop; this waits for it to finish before the handler, the
    // TLS context and the record are destroyed.
    listener.join();
    writeLogLine("zakończono pracę świadka");
    return 0;
}

} // namespace

ParsedConfig<WitnessConfig> parseWitnessConfig(std::span<const std::string> args)
{
    ParsedOptions options = parseOptions(args, optionSpecs);
    if (!options.error.empty())
        return usageError(options.error);
    ParsedConfig<WitnessConfig> parsed;
    // Answered before the required options are checked, so --help works alone.
    if (options.help) {
        parsed.help = true;
        return parsed;
    }
    if (!options.positionals.empty())
        return usageError("nieoczekiwany argument: " + options.positionals.front());
    WitnessConfig &config = parsed.config;

    std::optional<std::string> name = optionValue(options, "name");
    if (!name)
        return usageError("brak opcji --name NAZWA");
    if (!isValidKeyName(*name))
        return usageError("--name wymaga niepustej nazwy bez spacji i bez „+”, np. "
                          "swiadek.example.edu/w1: " +
                          *name);
    config.name = *name;
    // An empty value, as from an unset shell variable, is refused like a missing option.
    std::optional<std::string> witnessKey = optionValue(options, "witness-key");
    if (!witnessKey || witnessKey->empty())
        return usageError("brak opcji --witness-key PLIK");
    config.witnessKeyPath = *witnessKey;
    std::optional<std::string> database = optionValue(options, "db");
    if (!database || database->empty())
        return usageError("brak opcji --db PLIK");
    config.databasePath = *database;

    // Sets the address, the TLS paths and the --http flag, which nothing else here fills in.
    if (std::string error = readListenOptions(options, config); !error.empty())
        return usageError(error);

    std::optional<std::string> logs = optionValue(options, "log");
    if (!logs)
        return usageError("brak opcji --log KLUCZ: świadek musi wiedzieć, którym dziennikom ufa");
    std::string_view rest = *logs;
    // Cuts off one item and its comma per turn. For „A,B” the first turn takes „A” and drops 2
    // characters; the second finds no comma, takes „B” and drops min(1, 2) = 1, which ends the
    // loop. A single comma after the last key is therefore accepted.
    while (!rest.empty()) {
        std::string_view item = rest.substr(0, rest.find(','));
        rest.remove_prefix(std::min(rest.size(), item.size() + 1));
        std::optional<NoteVerifier> log = parseVerifierKey(item);
        // A well-formed key of another type is refused too.
        if (!log || log->type != ed25519NoteType)
            return usageError("--log wymaga kluczy weryfikatora dzienników Ed25519 "
                              "(NAZWA+IDENTYFIKATOR+KLUCZ, jak wypisuje public-key --name): " +
                              std::string(item));
        config.logs.push_back(std::move(*log));
    }
    // An empty value for --log skips the loop and is caught here.
    if (config.logs.empty())
        return usageError("brak opcji --log KLUCZ: świadek musi wiedzieć, którym dziennikom ufa");
    return parsed;
}

int runWitness(std::span<const std::string> args)
{
    return runParsed(parseWitnessConfig(args), usageText, witness);
}

} // namespace server
