#pragma once
// The message handlers of the sharing engine.

namespace qv {

// Registers the handlers of this module in the message handler table.
void registerTransferHandlers();

}  // namespace qv
