#pragma once

namespace qv {

// Fills the message handler table.
void registerHandlers();

}  // namespace qv
