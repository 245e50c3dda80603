// A witness's record, in an SQLite file of its own: for each log's origin,
// the last checkpoint it cosigned. Each request is decided and its outcome
// stored in one write transaction, and a commit reaches the disk (WAL,
// synchronous=FULL) before the cosignature is given, so that a witness
// killed at any moment never forgets a tree it cosigned. The file is held
// locked while open: two witnesses on one record would each cosign a fork.
#pragma once

#include "server/store/storage.hpp"
#include "server/tlog/witnessing.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace server
{

// What to store for an origin, decided from what it holds: a head to keep
// in place of the latest, or nothing to leave it as it is.
using WitnessDecision =
    std::function<std::optional<CosignedHead>(const std::optional<CosignedHead> &latest)>;

class WitnessState
{
public:
    struct Opened;

    // Opens the record at `path`, making it when there is none; refused
    // when the file is another kind of database or another process has it.
    static Opened open(const std::string &path);

    // Reads the latest head for `origin`, lets `decide` choose, and stores
    // its choice, all in one transaction. Empty, or why it could not be
    // read or stored (then nothing is).
    std::string update(const std::string &origin, const WitnessDecision &decide);

    // The latest head for `origin`, read on its own (for the journal, for
    // tests). `error` is set when it could not be read.
    struct Latest {
        std::optional<CosignedHead> head;
        std::string error;
    };
    Latest latest(const std::string &origin);

private:
    explicit WitnessState(Database database) : database_(std::move(database)) {}
    Database database_;
};

struct WitnessState::Opened {
    std::unique_ptr<WitnessState> state; // null on failure
    std::string error;                   // in Polish, naming the file
};

} // namespace server
