#include "vesk/types/search.hpp"

namespace vesk::types {

// The query parameters of a search, one field each.
static_assert(decltype(SearchQuery::json())::size == 11);

}  // namespace vesk::types
