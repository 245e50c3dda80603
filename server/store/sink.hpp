// Where the network side hands what it takes in to be stored: the one door
// from a request handler to the database. The group-commit writer is one;
// a test can put its own in its place.
#pragma once

#include "server/sms/message.hpp"
#include "server/store/storage.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace server
{

// What became of one report: its number, or why it was not stored.
struct StoreOutcome {
    std::int64_t number = 0;
    std::string error;       // empty when stored
    std::string receiptCode; // the receipt's code when the store signed it; else empty
};

// What became of one SMS message.
struct SmsOutcome {
    bool added = false;            // false when the same message was stored before
    std::int64_t reportNumber = 0; // the report it became; 0 when none
    std::string error;             // empty when stored (or known)
};

class ReportSink
{
public:
    using StoreCompletion = std::function<void(const StoreOutcome &)>;
    using SmsCompletion = std::function<void(const SmsOutcome &)>;
    using HealthCompletion = std::function<void(bool writable)>;

    virtual ~ReportSink() = default;

    // Stores `report`; `done` runs once it is durably stored or has failed,
    // on whatever thread the sink likes, so it must only hand the outcome on.
    virtual void submit(NewReport report, StoreCompletion done) = 0;

    // Stores `message` (and its report, if it reads as one) the same way.
    virtual void submitSms(SmsMessage message, SmsCompletion done) = 0;

    // Finds out whether the database takes writes; `done` as for submit.
    virtual void checkHealth(HealthCompletion done) = 0;
};

} // namespace server
