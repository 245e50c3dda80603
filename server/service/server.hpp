// The running server of "zglos-serwer serve": everything it runs (the
// reports database's writer, the report port, the status port, the
// webhook, the checkpoints at the deadline and of the log, the witnesses
// asked to cosign them), built in one place from a
// checked configuration, started in order and stopped in the reverse order.
// What the log says at each step is written here.
#pragma once

#include "server/metrics/metrics.hpp"
#include "server/net/heldreports.hpp"
#include "server/net/listener.hpp"
#include "server/net/ratelimit.hpp"
#include "server/net/reporthandler.hpp"
#include "server/net/smswebhook.hpp"
#include "server/net/tls.hpp"
#include "server/net/witnessclient.hpp"
#include "server/service/deadline_checkpoint.hpp"
#include "server/service/log_checkpoints.hpp"
#include "server/service/witnesses.hpp"
#include "server/status/access.hpp"
#include "server/status/statushandler.hpp"
#include "server/store/serverlock.hpp"
#include "server/store/writer.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_timer.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace server
{

struct ServeConfig {
    std::string databasePath;
    boost::asio::ip::tcp::endpoint listen;
    std::string certPath; // empty with plainHttp
    std::string keyPath;
    bool plainHttp = false;
    std::vector<boost::asio::ip::address> trustedProxies;
    std::optional<ZonedTime> deadline;
    // The private key that signs receipts and makes the database's chain
    // its own; empty: answers without a receipt.
    std::string receiptKeyPath;
    // The log's name on its checkpoints (checkLogOrigin); empty: the
    // default (defaultLogOrigin) of the certificate's name or the listen
    // address and the deadline.
    std::string logOrigin;
    Limits limits;
    std::int64_t ratePerMinute = 1200;
    unsigned threads = 0; // 0: one per core
    // The organizers' status page and metrics, plain HTTP; off when empty.
    std::optional<boost::asio::ip::tcp::endpoint> statusListen;
    std::vector<AddressRange> statusAllowed = loopbackRanges();
    std::vector<std::string> statusHosts; // names it answers besides its addresses, lower case
    // The file with the phone's webhook signing key; the SMS webhook
    // (POST /api/v1/sms) is off when empty.
    std::string smsWebhookKeyPath;
    // The witnesses each new checkpoint goes to, and the certificate
    // authorities their certificates are checked against (the system's when
    // empty).
    std::vector<WitnessAddress> witnesses;
    std::string witnessCaPath;
};

// Everything "serve" runs, built in one place, started in order and
// stopped in the reverse order.
class Server
{
public:
    explicit Server(const ServeConfig &config);

    // Opens the database and the TLS files and starts the writer and the
    // listeners; empty, or the line that says why it could not.
    std::string start();

    // SIGHUP: the certificate and key again, the old ones kept on failure.
    void reloadCertificate();

    // Has `timer` sign the checkpoint once the deadline's second is over, on
    // the writer's thread, after every report stamped by then: the report
    // port's threads first finish what they run (a request is stamped and
    // queued in one go, so every report stamped in time is queued by then,
    // however late its thread got to run), then the writer stores what is
    // queued before it signs.
    void armCheckpoint(boost::asio::system_timer &timer);

    // Has `timer` sign, every second, a checkpoint of the log when one is
    // due (LogCheckpoints::signIfGrown).
    void armLogCheckpoints(boost::asio::steady_timer &timer);

    // Has `timer` write, every few seconds, the journal's summaries of the
    // webhook's refused calls whose minute is over.
    void armRefusalSummaries(boost::asio::steady_timer &timer);

    // Stops accepting reports; those under way are still stored and answered.
    void stop();

    // Waits for the report port's last answer, then stops the status port
    // (its write probes go to the writer) and the writer, and signs the
    // log's checkpoint when the tree grew since the last.
    void finish();

    bool tls() const { return tls_.has_value(); }
    void noteCertificateInLog();

    // What the log says of the receipt key once the server is up; empty
    // without one.
    const std::vector<std::string> &receiptNotes() const { return receiptNotes_; }

private:
    // The checkpoint at the deadline, with a key and a deadline: due when
    // the deadline is still ahead, else the one signed then shown again.
    // Empty, or why it can't be made.
    std::string prepareCheckpoint();

    // With a receipt key: the log's checkpoints, under its origin, and the
    // first one when the tree outgrew the last. Empty, or why not.
    std::string prepareLog();

    // Hands the receipt key, when given, to the store, which from now on
    // signs every report it stores; a database chained under another key
    // is refused. Empty, or why not.
    std::string takeReceiptKey(ReportStore &store);

    // A database whose chain is under a key stays signed: a report stored
    // without the key would be an unsigned row an audit could not tell from
    // one whose signature was removed. Empty, or why not.
    std::string refuseChainWithoutKey(ReportStore &store);

    // With --witness: each checkpoint of the log, from the newest on, sent
    // to the witnesses, their cosignatures kept with it, and the reports
    // held while one of them saw another history. Empty, or why not.
    std::string startWitnesses();

    // The handler the report port answers with, made once the reports'
    // own is: that one, or, with witnesses, the same held while a
    // witness's alarm lasts.
    HttpHandler &reportPort();

    // At the deadline, once its checkpoint is signed: that checkpoint with
    // the cosignatures the witnesses give within deadlineCosignatureWait,
    // written beside the database.
    void publishCosignedDeadline(std::uint64_t size);

    ListenerSettings reportListenerSettings();

    // The organizers' port, when asked for; it shows the report port's
    // connections.
    std::string startStatusPort();

    const ServeConfig &config_;
    std::optional<ServerLock> lock_; // held until everything below has stopped
    std::optional<std::int64_t> deadline_;
    std::optional<CurrentTls> tls_;
    std::unique_ptr<Metrics> metrics_;
    // Declared before the writer, whose thread may be signing it, so that it
    // outlives it.
    std::unique_ptr<DeadlineCheckpoint> checkpoint_;
    std::unique_ptr<LogCheckpoints> log_; // the same, for the deadline's checkpoint
    boost::asio::steady_timer *logTimer_ = nullptr;
    std::string logProblem_; // the last failure to sign one, said once
    // After the log, whose checkpoints they are sent and whose proofs and
    // cosignature table their thread uses, so that they stop before it goes.
    std::unique_ptr<boost::asio::ssl::context> witnessTrust_;
    std::unique_ptr<Witnesses> witnesses_;
    bool checkpointDue_ = false;
    boost::asio::system_timer *checkpointTimer_ = nullptr;
    boost::asio::steady_timer *refusalTimer_ = nullptr;
    std::unique_ptr<ReportWriter> writer_;
    std::unique_ptr<RateLimiter> rateLimiter_;
    std::unique_ptr<SmsWebhookHandler> webhook_;
    std::optional<UnixMicros> webhookSince_; // when the webhook was turned on
    std::unique_ptr<ReportHandler> reportHandler_;
    std::unique_ptr<HeldReports> heldReports_; // with witnesses only
    std::unique_ptr<StatusHandler> statusHandler_;
    std::unique_ptr<Listener> statusListener_;
    std::unique_ptr<Listener> reportListener_;
    std::vector<std::string> receiptNotes_;
};

// Runs the server with a checked configuration until SIGTERM or SIGINT;
// the exit status: 0 after a signal, 1 when it cannot start.
int runServer(const ServeConfig &config);

} // namespace server
