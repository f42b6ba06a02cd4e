#include "../handlers.hpp"

namespace vantu::knowledge {

VerbResult handle_index(const Pack& pack, VerbCall call) { return answer_unhandled(pack, std::move(call)); }

}  // namespace vantu::knowledge
