#pragma once

// Raw-SQL access: values, statements, rows and the reader, writer and
// transaction handles that packs and runtime operations use.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vantu/storage/error.hpp"
#include "vantu/types/uuid.hpp"

namespace vantu {

using SqlBlob = std::vector<std::uint8_t>;
using SqlTimestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// A value exchanged with SQL.
class SqlValue {
public:
    enum class Kind { Null, Bool, Integer, Float, Text, Blob, Json, Uuid, Timestamp };

    SqlValue() = default;
    static SqlValue null() { return {}; }
    static SqlValue boolean(bool v) { return SqlValue(Storage(std::in_place_index<1>, v)); }
    static SqlValue integer(std::int64_t v) { return SqlValue(Storage(std::in_place_index<2>, v)); }
    static SqlValue real(double v) { return SqlValue(Storage(std::in_place_index<3>, v)); }
    static SqlValue text(std::string v) { return SqlValue(Storage(std::in_place_index<4>, std::move(v))); }
    static SqlValue blob(SqlBlob v) { return SqlValue(Storage(std::in_place_index<5>, std::move(v))); }
    static SqlValue json(nlohmann::json v) { return SqlValue(Storage(std::in_place_index<6>, std::move(v))); }
    static SqlValue uuid(const Uuid& v) { return SqlValue(Storage(std::in_place_index<7>, v)); }
    static SqlValue timestamp(SqlTimestamp v) { return SqlValue(Storage(std::in_place_index<8>, v)); }
    // Text, or Null when absent.
    static SqlValue text_or_null(const std::optional<std::string>& v) { return v ? text(*v) : null(); }

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    bool is_null() const { return kind() == Kind::Null; }

    // Payload access; null when the variant differs.
    const bool* as_bool() const { return std::get_if<1>(&value_); }
    const std::int64_t* as_integer() const { return std::get_if<2>(&value_); }
    const double* as_float() const { return std::get_if<3>(&value_); }
    const std::string* as_text() const { return std::get_if<4>(&value_); }
    const SqlBlob* as_blob() const { return std::get_if<5>(&value_); }
    const nlohmann::json* as_json() const { return std::get_if<6>(&value_); }
    const Uuid* as_uuid() const { return std::get_if<7>(&value_); }
    const SqlTimestamp* as_timestamp() const { return std::get_if<8>(&value_); }

    // Variant name, then the payload in parentheses: Null, Integer(5), Text("a").
    std::string debug() const;

    bool operator==(const SqlValue&) const = default;

private:
    using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, SqlBlob, nlohmann::json, Uuid,
                                 SqlTimestamp>;
    explicit SqlValue(Storage v) : value_(std::move(v)) {}
    Storage value_;
};

// One statement: SQL with numbered placeholders (?1, ?2, ...) and the values
// bound to them by position.
struct SqlStatement {
    std::string sql;
    std::vector<SqlValue> params;
    std::optional<std::string> label;
};

// One result row: (column name, value) pairs in result-column order.
struct SqlRow {
    std::vector<std::pair<std::string, SqlValue>> columns;

    std::size_t size() const { return columns.size(); }
    const SqlValue& operator[](std::size_t i) const { return columns[i].second; }
    // First column of that name, or null.
    const SqlValue* get(std::string_view name) const;
};

// Lock codes of `TxMode`; only Exclusive differs from leaving the choice to read_only.
enum TxLock : std::uint8_t { kTxLockDefault = 0, kTxLockExclusive = 3 };

struct TxMode {
    std::optional<std::string> label;
    bool read_only = false;
    std::uint8_t lock = kTxLockDefault;
};

template <class T>
using SqlResult = std::expected<T, StorageError>;

class SqlReader {
public:
    virtual ~SqlReader() = default;
    // First result row, absent when there is none.
    virtual SqlResult<std::optional<SqlRow>> query_row(SqlStatement statement) = 0;
    virtual SqlResult<std::vector<SqlRow>> query_all(SqlStatement statement) = 0;
    // First column of `query_row`'s row; absent with no row. A NULL is a present Null.
    SqlResult<std::optional<SqlValue>> query_scalar(SqlStatement statement);
    // `query_all` of "EXPLAIN QUERY PLAN " + sql.
    SqlResult<std::vector<SqlRow>> explain_query_plan(SqlStatement statement);
};

class SqlWriter : public SqlReader {
public:
    // Count of changed rows.
    virtual SqlResult<std::uint64_t> execute(SqlStatement statement) = 0;
    // Sum of the changed-row counts; on a writer all or nothing.
    virtual SqlResult<std::uint64_t> execute_batch(std::vector<SqlStatement> statements) = 0;
    virtual SqlResult<void> execute_script(std::string script) = 0;
};

class SqlTransaction : public SqlWriter {
public:
    // Both end the transaction and close its connection; the handle is
    // useless afterwards.
    virtual SqlResult<void> commit() = 0;
    virtual SqlResult<void> rollback() = 0;
};

class SqlAccess {
public:
    virtual ~SqlAccess() = default;
    virtual SqlResult<std::unique_ptr<SqlReader>> reader() = 0;
    virtual SqlResult<std::unique_ptr<SqlWriter>> writer() = 0;
    virtual SqlResult<std::unique_ptr<SqlTransaction>> begin_tx(TxMode mode) = 0;
};

}  // namespace vantu
