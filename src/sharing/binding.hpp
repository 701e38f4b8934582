#pragma once
// Bindings: which connection holds which device. A bind gives one connection exclusive use of a
// device: the operator's authorization script may refuse it, the device is taken from the kernel
// drivers and reset, every client is told. Unbinding releases the interfaces, hands the device back
// to the kernel drivers when configured, and tells the holder and every client.
//
// All bind and unbind work runs on the DeviceManager thread (bindDevice, unbindBinding); the bind
// request worker turns the clients' bind and unbind requests into device events one at a time.

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "net/wire/bind.hpp"
#include "runtime/locked_list.hpp"
#include "usb/device_description.hpp"

namespace qv {

struct Binding {
  std::uint16_t bindingId = 0;
  std::uint16_t connectionId = 0;
  std::uint32_t deviceAddress = 0;
  std::int64_t boundSince = 0;
  char clientName[64] = {};
};

// Results of a bind (BindResult) and their names are those of the wire layer (net/wire/bind.hpp).

LockedList<std::unique_ptr<Binding>>& bindingList();

// The id of the connection that holds device `address`, if the device is bound.
std::optional<std::uint16_t> deviceHolder(std::uint32_t address);
// True when connection `connectionId` holds device `address`: transfers and device requests are
// served only for the holder.
inline bool holdsDevice(std::uint16_t connectionId, std::uint32_t address) {
  return deviceHolder(address) == connectionId;
}
// The binding of device `address`, copied, if the device is bound.
std::optional<Binding> bindingOfDevice(std::uint32_t address);

// The holder of device `address` (binding, then its connection), if the device is bound.
std::optional<BoundClient> boundClientOf(std::uint32_t address);

// The bind request worker; false (with `err` set) when its thread cannot be created.
bool startBindWorker(int* err);
void stopBindWorker();
// The bind (25) and unbind (35) request handlers (the table is in net/dispatch.cpp).
bool handleBind(std::uint16_t connectionId, MessagePtr& message);
bool handleUnbind(std::uint16_t connectionId, MessagePtr& message);

// The bind of device `address` to connection `connectionId` (DeviceManager, event kind 2).
void bindDevice(std::uint16_t connectionId, std::uint32_t address);
// Unbinds binding `bindingId`: orderly (the client, its disconnection or a kick; every client is
// told the device is available again) or not (the device is being removed). `kicked` makes the
// holder's notice say another client took the device. Never fails as a whole.
void unbindBinding(std::uint16_t bindingId, bool orderly, bool kicked);
// Unbinds every device bound to connection `id`, orderly (part of its removal).
void unbindConnectionDevices(std::uint16_t id);

// Takes device `address` from the kernel drivers and resets it through its operation queue: 1, or
// -1 after telling connection `connectionId` why.
int captureDevice(std::uint32_t address, std::uint16_t connectionId);

// What the authorization script's outcome (runCommand's status and errno) means for a bind:
// kBindOk to go on, or the refusal code; failures are logged.
int authorizationResult(int status, int err);

}  // namespace qv
