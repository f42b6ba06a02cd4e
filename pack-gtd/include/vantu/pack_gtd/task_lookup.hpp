// Finding a task by its full identifier or an identifier prefix.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "vantu/runtime/error.hpp"
#include "vantu/storage/note.hpp"
#include "vantu/types/uuid.hpp"

namespace vantu {
class Runtime;
}

namespace vantu::gtd {

// A full UUID (32 digits, hyphenated, braced or urn:uuid:) without a query,
// or a prefix of 8+ hexadecimal digits that names records of the namespace.
std::expected<Uuid, RuntimeError> resolve_task_id(const Runtime& runtime, std::string_view ns, std::string_view text);

struct TaskNote {
    Note note;
    std::string status;  // as stored; "inbox" when there is no status text
};

// The live task note of the namespace that `text` names.
std::expected<TaskNote, RuntimeError> get_task_note(const Runtime& runtime, std::string_view ns, std::string_view text);

}  // namespace vantu::gtd
