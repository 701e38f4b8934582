#include "net/dispatch.hpp"

namespace qv {

// The table fills as message handlers are built.
void registerHandlers() {}

}  // namespace qv
