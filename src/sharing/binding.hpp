#pragma once

namespace qv {

// The bind request worker; false (with `err` set) when its thread cannot be created.
bool startBindWorker(int* err);
void stopBindWorker();

}  // namespace qv
