// What the server answers to each HTTP request, decided without a socket:
// the request's route (router.hpp), type and body go in, and out comes either a
// finished reply or what the network side must do first (store a report,
// ask the database whether it is writable). Kept apart from the network so
// that every answer can be unit-tested and fuzzed.
#pragma once

#include "server/base/clock.hpp"
#include "server/net/router.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace server
{

inline constexpr std::string_view checksumPath = "/api/v1/checksum";
inline constexpr std::string_view healthPath = "/healthz";
inline constexpr std::string_view checkpointPath = "/checkpoint";

// The contestants' port's paths: reports, health checks, the log's newest
// checkpoint, and the phone's
// SMS webhook when serve takes it (smswebhook.hpp); reportRoutes
// (reporthandler.hpp) lists them.
enum class ReportPath { checksum, health, checkpoint, smsWebhook };

// The parts of a request the server judges; views into the parsed request.
struct Request {
    std::string_view method;      // "POST", as sent
    std::string_view target;      // "/api/v1/checksum", as sent
    std::string_view contentType; // empty when the header is missing
    std::string_view body;
};

enum class Action {
    reply,          // send `reply` as it is
    storeReport,    // store `sha256`, then answer with acceptedReply or storageFailedReply
    checkHealth,    // ask the database, then answer with healthReply
    showCheckpoint, // answer with checkpointReply of the newest checkpoint
};

struct Decision {
    Action action = Action::reply;
    Reply reply;        // for Action::reply
    std::string sha256; // for Action::storeReport: 64 lowercase hexadecimal digits
};

// Decides what to do with `request`, routed to `route` among the
// reportRoutes: a report to store, a health check, or a refusal (404 other
// path, 405 other method, 415 other type, 400 a body that is not exactly
// one sha256 field of 64 hexadecimal digits). The webhook's calls are the
// webhook's to decide.
Decision handleRequest(const RouteMatch<ReportPath> &route, const Request &request);

// The checksum in a form body "sha256=<64 hex digits>", in lower case.
// Decoded as a form is (percent escapes, '+' as space); nothing when the
// body has any other field, a second sha256, a bad escape or a value that
// is not 64 hexadecimal digits.
std::optional<std::string> parseChecksumForm(std::string_view body);

// 200 for a stored report: "Przyjęto 2022-03-27 23:59:58 UTC, zgłoszenie nr
// 1234", with "po terminie" when `received` is after `deadlineSeconds`, and,
// when the report was signed, a second line "Potwierdzenie: <receiptCode>".
Reply acceptedReply(std::int64_t number, UnixMicros received,
                    std::optional<std::int64_t> deadlineSeconds, std::string_view receiptCode = {});

// 503 for a report that could not be stored.
Reply storageFailedReply();

// 200 while the database takes writes, 503 otherwise.
Reply healthReply(bool writable);

// 200 with the log's newest checkpoint and its cosignatures, a signed note
// as witnesses and verifiers read it; 404 when `published` is empty (none
// signed yet, or serve runs without a receipt key).
Reply checkpointReply(std::string published);

// 429 for an address over its rate, to come back after `retryAfterSeconds`.
Reply tooManyRequestsReply(std::int64_t retryAfterSeconds);

// 413 for a body over the limit, judged by its announced or read length.
Reply bodyTooLargeReply();

// 431 for headers over the limit.
Reply headersTooLargeReply();

// 400 for a request that is not valid HTTP.
Reply badRequestReply();

} // namespace server
