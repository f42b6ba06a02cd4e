#include "../handlers.hpp"

namespace vantu::knowledge {

VerbResult handle_search(const Pack& pack, VerbCall call) { return answer_unhandled(pack, std::move(call)); }

VerbResult handle_suggest(const Pack& pack, VerbCall call) { return answer_unhandled(pack, std::move(call)); }

}  // namespace vantu::knowledge
