/*
 * Runs the report server from start to shutdown. runServer() builds a Server, whose start() opens
 * the database, keys, log, witnesses, writer and ports, later steps using what earlier ones left
 * in the members. A single-threaded io_context then waits for signals and timers, while reports
 * are taken and stored on the threads of the listener and the writer. SIGTERM or SIGINT leads to
 * stop(), which ends the intake, and finish(), which winds down the rest. A failed start() goes
 * through the same two calls, so both accept a Server built only halfway.
 */
#include "server/service/server.hpp"

#include "server/base/cpus.hpp"
#include "server/base/plural.hpp"
#include "server/base/text.hpp"
#include "server/evidence/keys.hpp"
#include "server/metrics/metrics.hpp"
#include "server/net/address.hpp"
#include "server/net/reporthandler.hpp"
#include "server/net/smswebhook.hpp"
#include "server/service/deadline_checkpoint.hpp"
#include "server/sms/webhooksignature.hpp"
#include "server/status/problems.hpp"
#include "server/status/statushandler.hpp"
#include "server/store/writer.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_timer.hpp>

#include <sys/resource.h>

#include <cassert>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <memory>

namespace server
{

namespace
{

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Raises the soft limit of open files to the hard one when the connections
// allowed at once would not fit under it.
void allowEnoughFiles(std::size_t maxConnections)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    // For 1000 connections the need is 1064. With a soft limit of 1024 and a hard one of 4096 the
    // soft one becomes 1064; with a hard one of 1050 it becomes 1050 and the log warns.
    rlim_t needed = static_cast<rlim_t>(maxConnections) + 64;
    if (limit.rlim_cur >= needed)
        return;
    limit.rlim_cur = std::min(needed, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < needed)
        writeLogLine("uwaga: limit otwartych plików (" + std::to_string(limit.rlim_cur) +
                     ") jest mniejszy niż --max-connections; podnieś LimitNOFILE");
}

// The report port's URL of `path`.
std::string listenUrl(const ServeConfig &config, std::string_view path = checksumPath)
{
    return std::string(config.plainHttp ? "http" : "https") + "://" + endpointText(config.listen) +
           std::string(path);
}

std::string webhookUrl(const ServeConfig &config)
{
    return listenUrl(config, smsWebhookPath);
}

// Tells the metrics when the certificate in `context` expires and, with
// `log`, also the log, with a warning when that is soon.
void noteCertificate(const TlsContext &context, Metrics &metrics, bool log)
{
    std::optional<std::int64_t> notAfter = certificateNotAfter(context);
    if (!notAfter)
        return;
    metrics.setCertificateExpiry(*notAfter);
    if (!log)
        return;
    for (const std::string &line : certificateLogLines(*notAfter, currentUnixMicros()))
        writeLogLine(line);
}

// Ends in a slash, so that runServer() can append "metrics" to it directly.
std::string statusUrl(const tcp::endpoint &endpoint)
{
    return "http://" + endpointText(endpoint) + "/";
}

std::string rangesText(const std::vector<AddressRange> &ranges)
{
    std::string text;
    for (const AddressRange &range : ranges)
        text += (text.empty() ? "" : ", ") + range.network.to_string() + "/" +
                std::to_string(range.prefixLength);
    return text;
}

// Everything "serve" runs, built in one place, started in order and

} // namespace

// Keeps only a reference to `config`, which has to outlive the server. deadline_ is the bare
// second for the writer, the metrics and the report port; the checkpoint and the log's name take
// the whole config_.deadline.
Server::Server(const ServeConfig &config) : config_(config)
{
    if (config.deadline)
        deadline_ = config.deadline->unixSeconds;
}

// Returns at the first failure with what was built so far still in the members; runServer() then
// takes it down. Later steps lean on earlier ones: the log's default name on the loaded
// certificate, the witnesses on the log, and the choice made in reportPort() on the witnesses.
std::string Server::start()
{
    OpenedStore opened = ReportStore::open(config_.databasePath, OpenMode::readWrite);
    if (!opened.store)
        return opened.error;
    // Before anything is written: a second server stops here.
    TakenLock locked = takeServerLock(config_.databasePath);
    if (!locked.lock)
        return locked.error;
    lock_.emplace(std::move(*locked.lock));
    if (!config_.plainHttp) {
        LoadedTls loaded = loadTls(config_.certPath, config_.keyPath);
        if (!loaded.context)
            return loaded.error;
        tls_.emplace(std::move(loaded.context));
    }
    // Last of what can fail on a wrong command line: the chain it may
    // start stays the database's for good.
    if (std::string error = takeReceiptKey(*opened.store); !error.empty())
        return error;
    if (std::string error = prepareLog(); !error.empty())
        return error;
    if (std::string error = startWitnesses(); !error.empty())
        return error;
    allowEnoughFiles(config_.limits.maxConnections);
    metrics_ =
        std::make_unique<Metrics>(currentUnixMicros(), deadline_, config_.limits.maxConnections);
    // Counted while the store is still at hand: a few lines down it is moved into the writer. The
    // metrics thus go on from the reports already stored instead of from zero.
    StoredCounts stored = opened.store->countHttpsReports(deadline_);
    if (!stored.error.empty())
        return stored.error;
    metrics_->startStoredCounts(stored.onTime, stored.late);
    if (tls_)
        noteCertificate(tls_->get(), *metrics_, false); // logged once the server is up
    writer_ = std::make_unique<ReportWriter>(std::move(*opened.store), deadline_);
    writer_->recordInto(*metrics_);
    rateLimiter_ =
        std::make_unique<RateLimiter>(config_.ratePerMinute, config_.limits.perAddress.ipv6Prefix);
    if (!config_.smsWebhookKeyPath.empty()) {
        WebhookKey key = readWebhookKey(config_.smsWebhookKeyPath);
        if (!key.error.empty())
            return key.error;
        webhook_ = std::make_unique<SmsWebhookHandler>(std::move(key.key), *writer_, metrics_.get(),
                                                       config_.limits.perAddress.ipv6Prefix);
        webhookSince_ = currentUnixMicros();
    }
    reportHandler_ = std::make_unique<ReportHandler>(
        ReportPort{deadline_, config_.trustedProxies,
                   [log = log_.get()] { return log ? log->published() : std::string(); }},
        *writer_, *rateLimiter_, metrics_.get(), webhook_.get());
    // Built here but opened only at the end: startStatusPort() needs its connections and thread
    // count, and no report may arrive before the rest stands. The deadline's checkpoint also comes
    // before the status port, which captures checkpoint_ as a plain pointer and would otherwise
    // keep a null one.
    reportListener_ = std::make_unique<Listener>(reportListenerSettings(), reportPort());
    if (std::string error = prepareCheckpoint(); !error.empty())
        return error;
    // The status port first, so that it is up before the first report.
    if (std::string error = startStatusPort(); !error.empty())
        return error;
    if (std::string error = reportListener_->open(config_.listen); !error.empty())
        return "nie można nasłuchiwać na " + listenUrl(config_) + ": " + error;
    reportListener_->start();
    return {};
}

void Server::reloadCertificate()
{
    if (!tls_)
        return writeLogLine("SIGHUP: bez TLS nie ma certyfikatu do wczytania");
    LoadedTls loaded = loadTls(config_.certPath, config_.keyPath);
    if (!loaded.context)
        return writeLogLine(loaded.error + "; zostaje poprzedni certyfikat");
    // Has to come before the next line, which gives loaded.context away.
    noteCertificate(loaded.context, *metrics_, true);
    tls_->replace(std::move(loaded.context));
    writeLogLine("wczytano ponownie certyfikat i klucz");
}

void Server::armCheckpoint(net::system_timer &timer)
{
    using std::chrono::system_clock;
    // A deadline beyond what the timer's clock can count (past the year
    // 2262) does not come while this server runs.
    constexpr auto countable =
        std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::max());
    // checkpoint_ is missing without a deadline or a key, and checkpointDue_ is false when the
    // server started after the deadline. The order matters: config_.deadline is dereferenced only
    // after checkpoint_ has shown that there is one.
    if (!checkpoint_ || !checkpointDue_ ||
        std::chrono::seconds(config_.deadline->unixSeconds) >= countable)
        return;
    checkpointTimer_ = &timer;
    // The deadline's own second counts in full, hence one more: with a deadline at second 1000 the
    // timer is set for 1001, so a report stamped at 1000.9 is still covered.
    timer.expires_at(
        system_clock::time_point(std::chrono::seconds(config_.deadline->unixSeconds + 1)));
    // The handler begins on the signal thread and only hands work on: first to the report port,
    // then to the writer, where the innermost part signs. A cancelled timer, as after stop(),
    // signs nothing.
    timer.async_wait([this](const boost::system::error_code &error) {
        if (error)
            return;
        reportListener_->afterRequestsSoFar([this, writer = writer_.get(),
                                             checkpoint = checkpoint_.get(), log = log_.get(),
                                             deadline = *config_.deadline] {
            writer->checkHealth([this, checkpoint, log, deadline](bool) {
                // The log's deadline checkpoint is signed for exactly the size that this one
                // covered, so that both speak of the same reports. Without a log, or when nothing
                // was signed, it ends here.
                std::optional<std::int64_t> covered = checkpoint->take();
                if (!log || !covered)
                    return;
                if (std::string error =
                        log->signDeadline(std::uint64_t(*covered), deadline, currentUnixMicros());
                    !error.empty())
                    return writeLogLine("termin dziennika: " + error);
                publishCosignedDeadline(std::uint64_t(*covered));
            });
        });
    });
}

// The timer fires once and its handler arms it again, so a slow round delays the next one instead
// of overlapping it. `timer` is caught by reference and has to live as long as the io_context
// runs.
void Server::armLogCheckpoints(net::steady_timer &timer)
{
    if (!log_)
        return;
    logTimer_ = &timer;
    timer.expires_after(std::chrono::seconds(1));
    timer.async_wait([this, &timer](const boost::system::error_code &error) {
        if (error)
            return;
        std::string problem = log_->signIfGrown(currentUnixMicros(), false);
        // The same failure in a row is logged once. Success leaves logProblem_ empty, so the
        // rounds "error, same error, fine, same error" give two lines.
        if (!problem.empty() && problem != logProblem_)
            writeLogLine(problem);
        logProblem_ = std::move(problem);
        armLogCheckpoints(timer);
    });
}

// Called on the writer's thread, while the callback runs on the witnesses'. The callback holds the
// log by plain pointer, which works because log_ is declared before witnesses_ and so outlives
// that thread. When the time runs out, the file is written with the cosignatures there are,
// possibly none.
void Server::publishCosignedDeadline(std::uint64_t size)
{
    if (!witnesses_)
        return;
    witnesses_->whenCosigned(
        size, deadlineCosignatureWait,
        [log = log_.get(), path = cosignedDeadlinePathFor(config_.databasePath),
         size](std::vector<Cosignature> cosignatures) {
            std::vector<std::string> lines;
            for (const Cosignature &cosignature : cosignatures)
                lines.push_back(cosignature.line);
            if (std::string error = log->writeCosignedDeadline(size, lines); !error.empty())
                return writeLogLine(error);
            writeLogLine("punkt kontrolny dziennika z terminu (" +
                         counted(std::int64_t(size), reportForms) +
                         ") z kontrasygnatami świadków: " + std::to_string(cosignatures.size()) +
                         ", zapisany w " + path);
        });
}

void Server::armRefusalSummaries(net::steady_timer &timer)
{
    // Without a webhook there are no refusals to sum up, and refusalTimer_ stays null for stop().
    if (!webhook_)
        return;
    refusalTimer_ = &timer;
    timer.expires_after(std::chrono::seconds(5));
    timer.async_wait([this, &timer](const boost::system::error_code &error) {
        if (error)
            return;
        webhook_->writeDueRefusals(currentUnixMicros());
        armRefusalSummaries(timer);
    });
}

// Runs on the signal thread, or in runServer() after a failed start, when some members were never
// made. Cancelling hands a pending wait an error, on which its handler returns without arming
// again; with no signal wait left either, the io_context runs out of work and runServer() goes on
// to finish().
void Server::stop()
{
    if (checkpointTimer_)
        checkpointTimer_->cancel();
    if (refusalTimer_)
        refusalTimer_->cancel();
    if (logTimer_)
        logTimer_->cancel();
    if (reportListener_)
        reportListener_->stop();
}

// The order follows who still uses whom. Both ports are joined before the writer stops, since
// their handlers use it; the last signature comes after the writer, when it can add no more rows;
// the witnesses go last, as that signature may still be offered to them.
void Server::finish()
{
    if (reportListener_)
        reportListener_->join();
    if (webhook_)
        webhook_->writePendingRefusals();
    if (statusListener_) {
        statusListener_->stop();
        statusListener_->join();
    }
    if (writer_)
        writer_->stop();
    // Every stored report under a checkpoint before the server goes, so
    // that the next start or a proof finds the whole tree signed.
    if (log_)
        if (std::string error = log_->signIfGrown(currentUnixMicros(), true); !error.empty())
            writeLogLine(error);
    // Does not wait for the witnesses' answers; startWitnesses() offers the newest checkpoint
    // again at the next start.
    if (witnesses_)
        witnesses_->stop();
}

// A missing key is no error here, only a note for the log. The checkpoint gets a read-only store
// of its own, because the other one now belongs to the writer.
std::string Server::prepareCheckpoint()
{
    if (!config_.deadline)
        return {};
    if (config_.receiptKeyPath.empty()) {
        receiptNotes_.push_back("bez --receipt-key nie podpiszę punktu kontrolnego w terminie");
        return {};
    }
    LoadedKey key = loadPrivateKey(config_.receiptKeyPath);
    if (!key.key)
        return "--receipt-key: " + key.error;
    OpenedStore reading = ReportStore::open(config_.databasePath, OpenMode::readOnly);
    if (!reading.store)
        return "punkt kontrolny: " + reading.error;
    checkpoint_ = std::make_unique<DeadlineCheckpoint>(std::move(*reading.store),
                                                       std::move(key.key), *config_.deadline);
    // With a deadline at second 1000 the checkpoint is due up to 1000.999999; from 1001 on, the
    // one signed earlier is looked up instead. armCheckpoint() adds the same second, and the two
    // have to agree.
    checkpointDue_ = currentUnixMicros() < (config_.deadline->unixSeconds + 1) * 1'000'000;
    if (!checkpointDue_)
        return checkpoint_->adoptSigned();
    return {};
}

std::string Server::prepareLog()
{
    if (config_.receiptKeyPath.empty())
        return {};
    // A configured name wins. Otherwise the name is built from the certificate, or from the listen
    // address with plain HTTP, and the check below catches one that does not fit.
    std::string origin = config_.logOrigin;
    if (origin.empty()) {
        std::string host = tls_ ? certificateName(tls_->get()) : endpointText(config_.listen);
        origin = defaultLogOrigin(host, config_.deadline);
    }
    if (std::string problem = checkLogOrigin(origin); !problem.empty())
        return "nazwa dziennika z certyfikatu i terminu się nie nadaje (" + problem +
               "); podaj --log-origin";
    // Read from the file again, because takeReceiptKey() moved its copy into the store.
    LoadedKey key = loadPrivateKey(config_.receiptKeyPath);
    if (!key.key)
        return "--receipt-key: " + key.error;
    OpenedStore opened = ReportStore::open(config_.databasePath, OpenMode::readWriteExisting);
    if (!opened.store)
        return "punkty kontrolne dziennika: " + opened.error;
    log_ = std::make_unique<LogCheckpoints>(std::move(*opened.store), std::move(key.key), origin);
    if (std::string error = log_->start(); !error.empty())
        return error;
    // Done before any port opens, so that rows left without a checkpoint by an earlier run get one
    // before new reports come.
    if (std::string error = log_->signIfGrown(currentUnixMicros(), true); !error.empty())
        return error;
    receiptNotes_.push_back("dziennik " + origin +
                            ": punkty kontrolne na /checkpoint, podpisane kluczem potwierdzeń");
    return {};
}

// The witnesses' own thread calls back into the log: `proofs` reads a consistency proof, `kept`
// stores a cosignature. Both hold the log by plain pointer, so log_ must not be replaced while
// witnesses_ runs.
std::string Server::startWitnesses()
{
    if (config_.witnesses.empty())
        return {};
    // The options are checked to come with a receipt key, hence a log.
    assert(log_);
    WitnessTrust trust = witnessTrust(config_.witnessCaPath);
    if (!trust.context)
        return trust.error;
    witnessTrust_ = std::move(trust.context);
    LogCheckpoints *log = log_.get();
    auto proofs = [log](std::uint64_t oldSize,
                        std::uint64_t newSize) -> std::optional<std::vector<TreeHash>> {
        ConsistencyRead read = log->consistencyProof(oldSize, newSize);
        // Logged here, because only an empty answer goes back to the caller, which then sends the
        // witness nothing in this round.
        if (!read.error.empty()) {
            writeLogLine("dowód zgodności dziennika dla świadka: " + read.error);
            return std::nullopt;
        }
        return read.proof;
    };
    // A cosignature that can't be stored is only logged. It still counts for the witness's status
    // and for the deadline's file, which take it from memory.
    auto kept = [log](const Cosignature &cosignature) {
        if (std::string error =
                log->storeCosignature(cosignature.size, cosignature.witness, cosignature.line);
            !error.empty())
            writeLogLine(error);
    };
    witnesses_ = std::make_unique<Witnesses>(config_.witnesses, *witnessTrust_, proofs, kept,
                                             WitnessTiming{},
                                             [] { return std::int64_t(std::time(nullptr)); });
    // checkpointSigned() only queues the note for the witnesses' thread, so signing does not wait
    // for the network.
    log->setOnSigned([witnesses = witnesses_.get()](const StoredCheckpoint &signedNow) {
        witnesses->checkpointSigned(signedNow.size, signedNow.note);
    });
    // The newest was signed before they were asked (at start, or by the
    // server before this one): a witness that holds another history of the
    // log says so now, not at the next report.
    if (std::optional<StoredCheckpoint> newest = log->newest())
        witnesses_->checkpointSigned(newest->size, newest->note);
    return {};
}

// Call it after startWitnesses() and once reportHandler_ exists. The alarm is asked for through a
// function, so one raised later takes effect without rebuilding the handler.
HttpHandler &Server::reportPort()
{
    if (!witnesses_)
        return *reportHandler_;
    heldReports_ = std::make_unique<HeldReports>(
        *reportHandler_, [witnesses = witnesses_.get()] { return witnesses->alarm(); });
    return *heldReports_;
}

std::string Server::takeReceiptKey(ReportStore &store)
{
    if (config_.receiptKeyPath.empty())
        return refuseChainWithoutKey(store);
    LoadedKey key = loadPrivateKey(config_.receiptKeyPath);
    if (!key.key)
        return "--receipt-key: " + key.error;
    // Taken now, because the next line moves the key into the store.
    std::string fingerprint = keyFingerprint(keyIdentifier(key.key));
    ChainStart start = store.startChain(std::move(key.key));
    if (!start.error.empty())
        return "nie można użyć bazy " + config_.databasePath + " z kluczem " +
               config_.receiptKeyPath + ": " + start.error;
    receiptNotes_.push_back("podpisuję potwierdzenia kluczem " + fingerprint + " (" +
                            config_.receiptKeyPath + ")");
    // A chain begun just now gets a second note, which also tells how many reports stored earlier
    // it was built over, when there were some.
    if (start.started)
        receiptNotes_.push_back(
            "baza " + config_.databasePath + " ma od teraz łańcuch zgłoszeń klucza " + fingerprint +
            (start.chained == 0
                 ? std::string()
                 : ", zrobiony nad " +
                       counted(start.chained, CountForms{"zapisanym wcześniej zgłoszeniem",
                                                         "zapisanymi wcześniej zgłoszeniami",
                                                         "zapisanymi wcześniej zgłoszeniami"})));
    return {};
}

// Called only without a receipt key. An empty key identifier means the database has no chain, and
// the start goes on; any other stops it with a message naming the key to give.
std::string Server::refuseChainWithoutKey(ReportStore &store)
{
    ChainKeyRead chain = store.readChainKey();
    if (!chain.error.empty())
        return "nie można odczytać łańcucha bazy " + config_.databasePath + ": " + chain.error;
    if (chain.keyIdentifier.empty())
        return {};
    return "baza " + config_.databasePath + " ma łańcuch zgłoszeń klucza " +
           keyFingerprint(chain.keyIdentifier) +
           ": bez --receipt-key tego klucza zapisałbym zgłoszenia bez podpisu; podaj "
           "--receipt-key z kluczem, z którym baza działała";
}

ListenerSettings Server::reportListenerSettings()
{
    ListenerSettings settings;
    settings.limits = config_.limits;
    // With 0 configured, 8 usable CPUs give 8 threads, and a count of 0 still gives one; a
    // configured 4 stays 4.
    unsigned threads = config_.threads ? config_.threads : usableCpuCount();
    settings.threads = std::max(threads, 1u);
    // Points at the member and not at the context inside it, so that reloadCertificate() can
    // replace the context under a running listener.
    settings.tls = tls_ ? &*tls_ : nullptr;
    settings.unslotted = config_.trustedProxies;
    settings.metrics = metrics_.get();
    return settings;
}

std::string Server::startStatusPort()
{
    if (!config_.statusListen)
        return {};
    OpenedStore opened = ReportStore::open(config_.databasePath, OpenMode::readOnly);
    if (!opened.store)
        return "strona stanu: " + opened.error;
    // What changes while the server runs is passed as a pointer or a function, what is fixed as a
    // copy. Everything pointed at has to stay until the status listener is joined, which is why
    // finish() does that before it stops the writer.
    StatusSources sources{metrics_.get(),
                          &reportListener_->connections(),
                          [listener = reportListener_.get()] { return listener->acceptBacklog(); },
                          config_.limits.maxConnections,
                          reportListener_->threads(),
                          [listener = reportListener_.get()] { return listener->activeThreads(); },
                          writer_.get(),
                          config_.deadline,
                          !config_.plainHttp,
                          config_.statusHosts,
                          webhookSince_,
                          [checkpoint = checkpoint_.get()] {
                              return checkpoint ? checkpoint->published() : std::string();
                          },
                          checkpointPathFor(config_.databasePath),
                          {}};
    if (witnesses_)
        sources.witnesses = [witnesses = witnesses_.get()] { return witnesses->status(); };
    statusHandler_ =
        std::make_unique<StatusHandler>(std::move(*opened.store), config_.statusAllowed, sources);
    statusListener_ = std::make_unique<Listener>(
        statusListenerSettings(config_.statusAllowed, config_.limits.perAddress.ipv6Prefix),
        *statusHandler_);
    if (std::string error = statusListener_->open(*config_.statusListen); !error.empty())
        return "nie można nasłuchiwać na " + config_.statusListen->address().to_string() + ":" +
               std::to_string(config_.statusListen->port()) + " (strona stanu): " + error;
    statusListener_->start();
    return {};
}

// Requires tls(), as tls_ is empty with plain HTTP; runServer() asks first. start() has set only
// the metric.
void Server::noteCertificateInLog()
{
    noteCertificate(tls_->get(), *metrics_, true);
}

namespace
{

// Keeps waiting for signals: SIGHUP reloads the certificate and key, SIGTERM
// and SIGINT stop accepting and let the running work finish.
void awaitSignals(net::signal_set &signals, Server &server)
{
    // One async_wait() delivers one signal, so SIGHUP has to arm the next wait, or a later SIGTERM
    // would go unheard. The stopping branch does not arm again, which lets signalContext.run()
    // end.
    signals.async_wait([&signals, &server](const boost::system::error_code &error, int signal) {
        if (error)
            return;
        if (signal == SIGHUP) {
            server.reloadCertificate();
            return awaitSignals(signals, server);
        }
        writeLogLine("kończę pracę: nowych połączeń już nie przyjmuję, kończę rozpoczęte "
                     "zgłoszenia");
        server.stop();
    });
}

} // namespace

// The server is declared before the io_context and the timers, so these are destroyed first and
// leave no handler that could reach a destroyed server. The io_context runs on this one thread, so
// a reload, the log's timer and the refusals' timer never overlap.
int runServer(const ServeConfig &config)
{
    Server server(config);
    if (std::string error = server.start(); !error.empty()) {
        writeLogLine(error);
        server.stop();
        server.finish();
        return 1;
    }
    net::io_context signalContext(1);
    net::signal_set signals(signalContext, SIGTERM, SIGINT, SIGHUP);
    awaitSignals(signals, server);
    net::system_timer checkpointTimer(signalContext);
    server.armCheckpoint(checkpointTimer);
    net::steady_timer refusalTimer(signalContext);
    server.armRefusalSummaries(refusalTimer);
    net::steady_timer logTimer(signalContext);
    server.armLogCheckpoints(logTimer);

    std::string deadlineNote;
    // Shown in the UTC offset the deadline was given with; the formatter takes microseconds, hence
    // the factor.
    if (config.deadline)
        deadlineNote = ", termin " + formatIsoInOffset(config.deadline->unixSeconds * 1'000'000,
                                                       config.deadline->utcOffsetSeconds);
    writeLogLine("przyjmuję zgłoszenia na " + listenUrl(config) + " (baza " + config.databasePath +
                 deadlineNote + ")");
    if (!config.smsWebhookKeyPath.empty())
        writeLogLine("przyjmuję SMS-y z telefonu na " + webhookUrl(config) + " (klucz podpisu z " +
                     config.smsWebhookKeyPath + ")");
    if (config.statusListen)
        writeLogLine("strona stanu na " + statusUrl(*config.statusListen) + ", metryki na " +
                     statusUrl(*config.statusListen) + "metrics (dostęp z " +
                     rangesText(config.statusAllowed) + ")");
    if (server.tls())
        server.noteCertificateInLog();
    for (const std::string &note : server.receiptNotes())
        writeLogLine(note);

    signalContext.run(); // until SIGTERM or SIGINT
    server.finish();
    writeLogLine("zakończono pracę");
    return 0;
}

} // namespace server
