/*
 * Picks out two edge relations as symmetric; any other yields false.
 */
#include "vantu/storage/graph_store.hpp"

namespace vantu {

bool is_symmetric(EdgeRelation relation) {
    return relation == EdgeRelation::CompetesWith || relation == EdgeRelation::ComposedWith;
}

}  // namespace vantu
