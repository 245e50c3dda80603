/*
 * Stores and reads checkpoints and the witnesses' cosignatures on them, tied together by the size.
 * The two writers return an empty string on success and the reason otherwise, and open no
 * transaction of their own. The reader opens one, so that a checkpoint and its cosignatures come
 * from the same snapshot.
 */
#include "server/store/checkpointrows.hpp"

#include "server/store/statement.hpp"

namespace server
{

std::string storeCheckpointIn(sqlite3 *database, std::uint64_t size, std::string_view note,
                              UnixMicros signedAt)
{
    Statement insert(database, "INSERT INTO checkpoints (size, note, signed_us) VALUES (?, ?, ?)");
    insert.bind(1, std::int64_t(size));
    insert.bind(2, note);
    insert.bind(3, signedAt);
    int result = insert.step();
    return result == SQLITE_DONE ? std::string() : failureReason(database, result);
}

std::string storeCosignatureIn(sqlite3 *database, std::uint64_t size, std::string_view witness,
                               std::string_view line)
{
    // A row that clashes on a unique key is replaced rather than refused.
    Statement insert(database, "INSERT OR REPLACE INTO cosignatures (size, witness, line) "
                               "VALUES (?, ?, ?)");
    insert.bind(1, std::int64_t(size));
    insert.bind(2, witness);
    insert.bind(3, line);
    int result = insert.step();
    return result == SQLITE_DONE ? std::string() : failureReason(database, result);
}

CheckpointRead readCheckpointOf(sqlite3 *database, std::optional<std::uint64_t> size)
{
    CheckpointRead read;
    Transaction transaction(database, Transaction::reading);
    int result = transaction.began();
    // Without a size, the checkpoint with the largest one is read, whenever it was signed.
    Statement select(database, size ? "SELECT size, note, signed_us FROM checkpoints WHERE size = ?"
                                    : "SELECT size, note, signed_us FROM checkpoints "
                                      "ORDER BY size DESC LIMIT 1");
    if (size)
        select.bind(1, std::int64_t(*size));
    if (result == SQLITE_OK)
        result = select.step();
    if (result == SQLITE_ROW) {
        read.checkpoint = StoredCheckpoint{
            std::uint64_t(select.integer(0)), select.text(1), select.integer(2), {}};
        Statement lines(database, "SELECT line FROM cosignatures WHERE size = ? ORDER BY witness");
        lines.bind(1, select.integer(0));
        result = lines.step();
        for (; result == SQLITE_ROW; result = lines.step())
            read.checkpoint->cosignatures.push_back(lines.text(0));
    }
    // Both good ways end at SQLITE_DONE: no checkpoint found, or the last cosignature read. The
    // first gives no checkpoint and no error; any other result drops what was read.
    if (result != SQLITE_DONE)
        return {std::nullopt, failureReason(database, result)};
    return read;
}

} // namespace server
