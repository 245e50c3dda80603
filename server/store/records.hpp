// What the reports database stores and gives back: reports and SMS
// messages, a batch of writes and its results one a write, and the chain
// as stored. Plain data; ReportStore (storage.hpp) is the way to the file.
#pragma once

#include "server/base/clock.hpp"
#include "server/evidence/chain.hpp"
#include "server/sms/message.hpp"
#include "server/tlog/merkle.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server
{

enum class Channel { https, sms };

// "https" or "sms", as stored and exported.
std::string_view channelName(Channel channel);

// A report about to be stored.
struct NewReport {
    std::string sha256;        // 64 lowercase hexadecimal digits
    UnixMicros received = 0;   // when the server took it in
    std::string clientAddress; // the contestant's address, for https
    Channel channel = Channel::https;
};

// A stored report and the number it was given.
struct StoredReport {
    std::int64_t number = 0;
    NewReport report;
};

// The order of reports: by the time received, then by number, the order in
// which they were stored. The earliest report of a checksum is the first in
// it, and readReports gives every report in it.
inline bool isReportedEarlier(const StoredReport &a, const StoredReport &b)
{
    return a.report.received != b.report.received ? a.report.received < b.report.received
                                                  : a.number < b.number;
}

struct AppendResult {
    std::vector<std::int64_t> numbers; // one a report, in order; empty on failure
    std::string error;                 // empty when every report was stored
};

struct ReadResult {
    std::vector<StoredReport> reports;
    std::string error;
};

// A message from the same sender with the same text as one stored, received
// within this many microseconds of it either way, is that message again and
// is not stored twice, whichever source it came from. The phone's webhook
// gives the network's time of the message, and the phone's backup of the
// same message the moment the phone took it in, a second or so later;
// the same sender sending the same text twice within two minutes adds
// nothing the first did not already prove.
inline constexpr std::int64_t sameSmsWindow = 120'000'000;

struct StoredSmsMessage {
    SmsMessage message;
    std::int64_t reportNumber = 0; // the report it became; 0 when none
};

struct SmsStoreResult {
    // One a message, in order: true when it was stored now, false when the
    // same sender, time received and text were stored before.
    std::vector<bool> added;
    std::vector<std::int64_t> reportNumbers; // one a message; 0 for none or known
    std::string error; // when set, the messages after those above were not stored
};

struct SmsReadResult {
    std::vector<StoredSmsMessage> messages; // in the order of the time received
    std::string error;
};

// What export reads: every report and every SMS message, as one state of
// the database while the server goes on writing.
struct ExportRead {
    std::vector<StoredReport> reports; // in the order of isReportedEarlier
    std::vector<StoredSmsMessage> messages;
    std::string error;
};

// Writes that arrived together, stored in one transaction: what the
// group-commit writer hands over for each commit.
struct WriteBatch {
    std::vector<NewReport> reports;
    std::vector<SmsMessage> smsMessages;
};

struct BatchResult {
    std::vector<std::int64_t> reportNumbers; // one a report of the batch, in order
    // One a report of the batch, in order: the receipt's code (receipt.hpp)
    // when the store signed it, else empty.
    std::vector<std::string> receiptCodes;
    SmsStoreResult sms; // one a message of the batch, in order
    std::string error;  // when set, nothing of the batch was stored
};

// What taking a receipt key did to the database's chain.
struct ChainStart {
    bool started = false;     // the chain began now, under this key
    std::int64_t chained = 0; // reports already stored that it was made over then
    std::string error;        // why the key can't be used; empty when it can
};

// One number of the chain as the database holds it, for an audit: a report
// with its link and signature, or a link whose report is gone.
struct ChainRow {
    std::int64_t number = 0;
    std::optional<ReceiptFacts> facts;    // none when no report has this number
    std::optional<std::string> link;      // none when the report has no link
    std::optional<std::string> signature; // none when stored without the key
};

struct ChainRead {
    std::string keyIdentifier;        // empty when the database has no chain
    std::vector<ChainRow> rows;       // every report and every link, by number
    std::int64_t lastNumberGiven = 0; // the highest number the database ever gave
    std::string error;
};

// The key a database's chain is under.
struct ChainKeyRead {
    std::string keyIdentifier; // empty when the database has no chain
    std::string error;
};

// The log's tree as one read transaction saw it.
struct TreeHeadRead {
    std::uint64_t size = 0;
    TreeHash root{};
    std::string error; // in Polish; empty when read
};

// A consistency proof read from the stored tree.
struct ConsistencyRead {
    std::vector<TreeHash> proof;
    std::string error; // in Polish; empty when read
};

// What an inclusion proof of one report needs, from one state of the
// database: its leaf (the receipt text), its index, the audit path in the
// tree of `size` leaves and that tree's root.
struct InclusionRead {
    std::string leaf;
    std::uint64_t index = 0;
    std::uint64_t size = 0;
    std::vector<TreeHash> path;
    TreeHash root{};
    std::string error; // in Polish; empty when read
};

// A checkpoint serve signed, with the cosignature lines witnesses gave it.
struct StoredCheckpoint {
    std::uint64_t size = 0;
    std::string note; // the signed note as signed, ending in its signature line
    UnixMicros signedAt = 0;
    std::vector<std::string> cosignatures; // signature lines, each with its line feed
};

struct CheckpointRead {
    std::optional<StoredCheckpoint> checkpoint; // none when none was signed
    std::string error;                          // in Polish; empty when read
};

} // namespace server
