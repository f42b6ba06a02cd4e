// The fitting of a `request` tool reply into one protocol line.
//
// The reply document (as `execute_request` builds it) is printed as
// `print_reply` prints it, in at most `budget` bytes once escaped into a JSON
// string. A reply that fits is printed unchanged. Else results are kept whole
// in operation order while they fit beside the smaller forms of the others,
// and each other one is answered smaller in its place:
// - a successful read (a verb that does not write) fails with an
//   invalid_input error naming its size and the room it had in this reply
//   (the bound less the message around the results and the other results),
//   both in bytes of the escaped reply text, so that its size exceeds its
//   room; the bound; and how to ask for less (`limit`, `offset`, fewer
//   operations);
// - a successful write stays successful with its identifying members (`id`,
//   `namespace`, `kind`, `name`, `slug`, ...) and short members; the entry's
//   `left_out` maps each member left out (a path such as "result.content" or
//   "result.items[3:]") to its size in bytes, and `reason` says why;
// - a failure (refused and aborted operations included) keeps its error with
//   long texts cut and its `tool` cut (`cut_long_text`).
// Should the reply still not fit, every entry takes its smallest form: a
// committed write's entry is never dropped. The summary counts a read
// answered so as failed.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "vantu/mcp/jsonrpc.hpp"
#include "vantu/mcp/request_tool.hpp"

namespace vantu::mcp {

// Bytes a tool call's reply text may take in its protocol line once escaped
// into a JSON string: the line bound less room for the message around it.
inline constexpr std::size_t kReplyTextBudget = kMaxReplyLineBytes - (std::size_t{64} << 10);

std::string print_reply_within(nlohmann::json reply, const OpHost& host, std::size_t budget = kReplyTextBudget);

}  // namespace vantu::mcp
