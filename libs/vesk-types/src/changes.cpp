#include "vesk/types/changes.hpp"

namespace vesk::types {

// Array forms and the "with N elements" of their errors follow the number of fields.
static_assert(decltype(Change::json())::size == 12);
static_assert(decltype(ChangesPage::json())::size == 5);

}  // namespace vesk::types
