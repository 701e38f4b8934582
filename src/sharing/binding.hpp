#pragma once

#include <cstdint>

namespace qv {

// The bind request worker; false (with `err` set) when its thread cannot be created.
bool startBindWorker(int* err);
void stopBindWorker();

// Unbinds every device bound to connection `id` (part of its removal, on the DeviceManager thread).
void unbindConnectionDevices(std::uint16_t id);

}  // namespace qv
