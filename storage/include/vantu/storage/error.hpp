#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace vantu {

// The storage facility a `StorageError` is about.
enum class StorageCapability : std::uint8_t { Sql, Notes, Entities, Graph, Events, Vectors, Sparse, Text };

// "Sql", "Notes", ...: exactly the variant name.
std::string_view capability_name(StorageCapability capability);
std::string to_string(StorageCapability capability);

// An owned, immutable error object of any type with a `to_string()`, carried
// as the cause of another error. Copies share the same object, which is never
// changed, so it may be handed between threads freely.
class ErrorSource {
public:
    ErrorSource() = default;

    template <class E>
    static ErrorSource of(E error) {
        ErrorSource s;
        s.inner_ = std::make_shared<const Model<E>>(std::move(error));
        return s;
    }
    // A source that is nothing but a text (a task failure, a driver message).
    static ErrorSource text(std::string message);

    bool empty() const { return inner_ == nullptr; }
    std::string to_string() const;
    std::string debug() const;

    // The wrapped error when it is of type E, else null.
    template <class E>
    const E* get() const {
        auto* m = dynamic_cast<const Model<E>*>(inner_.get());
        return m ? &m->error : nullptr;
    }

private:
    struct Concept {
        virtual ~Concept() = default;
        virtual std::string to_string() const = 0;
        virtual std::string debug() const = 0;
    };
    template <class E>
    struct Model final : Concept {
        explicit Model(E e) : error(std::move(e)) {}
        std::string to_string() const override { return error.to_string(); }
        std::string debug() const override {
            if constexpr (requires { error.debug(); })
                return error.debug();
            else
                return error.to_string();
        }
        E error;
    };
    std::shared_ptr<const Concept> inner_;
};

// A failure reported by the SQLite driver: its primary and extended result
// codes and the message it gave. Without a message (failures detected before
// SQLite saw the value) the text is "Error code {extended}: {description}".
struct SqliteError {
    int code = 1;           // primary result code (extended & 0xff)
    int extended_code = 1;  // extended result code
    std::optional<std::string> message;

    static SqliteError from_code(int extended_code, std::optional<std::string> message = std::nullopt);

    // Description of a result code, e.g. "String or BLOB exceeds size limit" for 18.
    static std::string_view describe(int code);

    std::string to_string() const;
    std::string debug() const;
    bool operator==(const SqliteError&) const = default;
};

// The end of the text of a wait for the writer connection that ran out of
// time: "timed out after {timeout} waiting for sqlite writer connection".
inline constexpr std::string_view kWriterWaitEnded = "waiting for sqlite writer connection";

// The storage engine's own error.
struct DbError {
    enum class Kind { Sqlite, InvalidData, Io, Migration };

    Kind kind = Kind::InvalidData;
    SqliteError sqlite;         // Sqlite
    std::string text;           // InvalidData; Migration's `error`
    std::error_code io;         // Io
    std::uint32_t version = 0;  // Migration

    static DbError from_sqlite(SqliteError error);
    static DbError invalid_data(std::string text);
    static DbError from_io(std::error_code error);
    static DbError migration(std::uint32_t version, std::string error);

    // The wrapped cause: the driver error for Sqlite, the io error for Io;
    // InvalidData and Migration have none.
    std::optional<ErrorSource> source() const;

    std::string to_string() const;
    std::string debug() const;
};

// The error of every storage interface operation.
struct StorageError {
    enum class Kind {
        NotFound,
        AlreadyExists,
        Conflict,
        InvalidInput,
        Unsupported,
        Pool,
        Timeout,
        Transaction,
        Serialization,
        IndexMaintenance,
        Driver,
    };

    Kind kind = Kind::Driver;
    StorageCapability capability = StorageCapability::Sql;  // not used by Pool, Timeout, Transaction
    std::string resource;   // NotFound, AlreadyExists (a fixed name of the kind of thing)
    std::string key;        // NotFound, AlreadyExists
    std::string operation;  // Conflict, InvalidInput, Unsupported, Pool, Timeout, Transaction, Driver
    std::string message;    // Conflict, InvalidInput, Unsupported, Pool, Transaction, Serialization, IndexMaintenance
    ErrorSource source;     // Driver

    static StorageError not_found(StorageCapability capability, std::string_view resource, std::string key);
    static StorageError already_exists(StorageCapability capability, std::string_view resource, std::string key);
    static StorageError conflict(StorageCapability capability, std::string operation, std::string message);
    static StorageError invalid_input(StorageCapability capability, std::string operation, std::string message);
    static StorageError unsupported(StorageCapability capability, std::string operation, std::string message);
    static StorageError pool(std::string operation, std::string message);
    static StorageError timeout(std::string operation);
    static StorageError transaction(std::string operation, std::string message);
    static StorageError serialization(StorageCapability capability, std::string message);
    static StorageError index_maintenance(StorageCapability capability, std::string message);
    static StorageError driver(StorageCapability capability, std::string operation, ErrorSource source);
    template <class E>
    static StorageError driver(StorageCapability capability, std::string operation, E source) {
        return driver(capability, std::move(operation), ErrorSource::of(std::move(source)));
    }

    std::string to_string() const;
    // Variant name and its fields in declaration order.
    std::string debug() const;
};

// Whether the same work may succeed when tried again later: the database was
// busy or locked (by another process beyond the busy wait), or a wait for a
// connection ran out of time. Everything else is a refusal that stands.
bool failure_may_pass(const DbError& error);
bool failure_may_pass(const StorageError& error);

}  // namespace vantu
