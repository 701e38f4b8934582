#pragma once

namespace qv {

// The transfer completion worker.
bool startCompletionWorker();
void stopCompletionWorker();

}  // namespace qv
