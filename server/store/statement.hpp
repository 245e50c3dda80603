// One prepared SQLite statement, for the storage part's own use: it is
// finalized however the function that made it returns, and a text is read
// whole by its byte length, since a stored text may hold a NUL byte. A
// failure to prepare or to bind is kept and given back by the next step, so
// that a caller checks one result code, in SQLite's own habit, instead of
// one after every call.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace server
{

class Statement
{
public:
    Statement(sqlite3 *database, const char *sql)
    {
        failure_ = sqlite3_prepare_v2(database, sql, -1, &statement_, nullptr);
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    // SQLITE_OK once prepared, else why it could not be.
    int prepared() const { return failure_; }

    // Parameters count from 1. A text is not copied: it must outlive the step.
    void bind(int index, std::string_view text)
    {
        if (failure_ == SQLITE_OK)
            failure_ =
                sqlite3_bind_text(statement_, index, text.data(), int(text.size()), SQLITE_STATIC);
    }
    void bind(int index, std::int64_t value)
    {
        if (failure_ == SQLITE_OK)
            failure_ = sqlite3_bind_int64(statement_, index, value);
    }
    void bindBlob(int index, std::string_view bytes)
    {
        if (failure_ == SQLITE_OK)
            failure_ = sqlite3_bind_blob(statement_, index, bytes.data(), int(bytes.size()),
                                         SQLITE_STATIC);
    }
    void bindNull(int index)
    {
        if (failure_ == SQLITE_OK)
            failure_ = sqlite3_bind_null(statement_, index);
    }

    // SQLITE_ROW, SQLITE_DONE, or why it failed (or why an earlier prepare
    // or bind did).
    int step() { return failure_ == SQLITE_OK ? sqlite3_step(statement_) : failure_; }

    // Makes the statement ready to run again, keeping its bindings, and
    // forgets a failure to bind, so that a statement kept for the
    // connection's later writes is not spoilt by one of them; the result
    // code of the last step, or of the failed bind.
    int reset()
    {
        if (statement_ == nullptr)
            return failure_;
        int result = sqlite3_reset(statement_);
        if (failure_ != SQLITE_OK)
            result = std::exchange(failure_, SQLITE_OK);
        return result;
    }

    // Columns of the current row count from 0.
    std::int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
    bool isNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
    // A text or a blob, byte for byte.
    std::string text(int column) const
    {
        auto bytes = reinterpret_cast<const char *>(sqlite3_column_text(statement_, column));
        if (bytes == nullptr)
            return {};
        return std::string(bytes, std::size_t(sqlite3_column_bytes(statement_, column)));
    }

private:
    sqlite3_stmt *statement_ = nullptr;
    int failure_ = SQLITE_OK;
};

} // namespace server
