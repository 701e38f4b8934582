#pragma once
// One bound device carried between a session and a vhci port (attach_command.cpp): a thread that
// turns the kernel's commands into requests and the server's answers into the kernel's replies. `qvusb attach` runs one; `attach --persist` one per device it holds.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "client.hpp"
#include "device_use.hpp"
#include "vhci_host.hpp"

namespace qvtool {

enum class AttachEnd { None, Signal, Unbound, Kicked, ConnectionLost, KernelClosed, KernelBroken };

class LiveAttachment {
 public:
  virtual ~LiveAttachment() = default;
  virtual AttachEnd end() const = 0;
  virtual std::string endText() = 0;
  // Ends it as a lost connection once the server has gone quiet (silence_watch.hpp). Called
  // every few tens of milliseconds by the one thread that waits for the end: the traffic thread
  // may be blocked in a write to a server that is gone.
  virtual void watch() = 0;
  // Records why it ends (the first reason stays).
  virtual void finish(AttachEnd why, std::string text = {}) = 0;
  // Stops the traffic thread; the kernel's end must already be detached.
  virtual void stop() = 0;
};

// Starts the thread on the kernel's end `kernelFd` of the attached socket pair (`readahead`: the
// Bulk-Only readahead of the bridge); the caller keeps the fd and the connection alive until
// stop() has returned.
std::unique_ptr<LiveAttachment> startAttachment(qvusb::Connection& c, uint32_t address,
                                                std::span<const uint8_t> descriptors, int kernelFd, bool readahead);

namespace attach {
// The exit status (with its message on stderr) when this machine cannot attach at all: no
// vhci-hcd module, or not root.
std::optional<int> cannotAttachHere(const qvusb::VhciHost& host);
// Takes a device another client holds: the unbind request that kicks the holder (its notice goes
// to the holder only), then binds until the device is no longer in use, `timeoutMs` at most.
std::optional<qvusb::BindReply> bindTaking(qvusb::Connection& c, uint32_t address, int timeoutMs);
}  // namespace attach

}  // namespace qvtool
