#include "vantu/mcp/startup.hpp"

#include "vantu/pack_brain/brain_pack.hpp"
#include "vantu/pack_comm/comm_pack.hpp"
#include "vantu/pack_gtd/gtd_pack.hpp"
#include "vantu/pack_kg/kg_pack.hpp"
#include "vantu/pack_knowledge/knowledge_pack.hpp"
#include "vantu/pack_memory/memory_pack.hpp"
#include "vantu/pack_schedule/schedule_pack.hpp"

namespace vantu::mcp {

// Each registration goes to the front of the list, so the list (and every
// listing of the built-in packs) reads schedule, memory, knowledge, kg, gtd,
// comm, brain.
void register_builtin_packs() {
    brain::register_brain_pack();
    comm::register_comm_pack();
    gtd::register_gtd_pack();
    kg::register_kg_pack();
    knowledge::register_knowledge_pack();
    memory::register_memory_pack();
    schedule::register_schedule_pack();
}

}  // namespace vantu::mcp
