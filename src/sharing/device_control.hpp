#pragma once
// Device control operations: resets, endpoint halt and reset, aborting an endpoint's transfers and
// selecting a configuration. They run on the device's operation worker (the relay queues them in
// arrival order with the transfers) and block it while they wait for the kernel or a hook.
//
// Results: 0 success, 1 handled by the operator's hook (nothing done to the device), -1 the hook
// failed, -ENODEV the device or its usbfs descriptor is gone, else the negated errno of the ioctl
// (reset device, set configuration) or -1 (reset endpoint, clear halt).

#include <chrono>
#include <cstdint>
#include <span>

namespace qv {

// Whether an operation gives the operator's hook its say first.
enum class HookStep { Run, Skip };

// Hook "onReset"; interfaces 0-7 released, USBDEVFS_RESET (one retry a second later when the
// device is busy), interfaces 0-7 taken from any kernel driver and claimed.
int resetDevice(std::uint32_t address);
// Hook "onResetEp" or "onClearHalt"; the endpoint's transfers aborted, then the ioctl.
int resetEndpoint(std::uint32_t address, unsigned endpoint);
int clearHalt(std::uint32_t address, unsigned endpoint);
// Hook "onSetConfiguration" (unless `hook` is Skip); interfaces 0-7 released, configuration
// `value` (-1: unconfigured) selected with one retry when busy, interfaces claimed again. The value
// is recorded in the device record whatever the outcome.
int syncSetConfig(std::uint32_t address, int value, HookStep hook = HookStep::Run);
// Discards the URBs in flight on `endpoint`; they complete through the reaper. No hook.
void abortEndpoint(std::uint32_t address, unsigned endpoint);
// Reset, then configuration `configuration` unless it is 0, then alternate setting
// `altSettings[i]` on interface i; the first result that is not 0 ends it and is returned.
int resetAndRestore(std::uint32_t address, std::uint8_t configuration, std::span<const std::uint8_t> altSettings);
// Abort, reset endpoint, clear halt on one endpoint; their results are not reported.
void resetPipe(std::uint32_t address, unsigned endpoint);

// The two standard requests a control transfer carries out here instead of on the device
// (no hook): USBDEVFS_SETINTERFACE, and abort plus USBDEVFS_CLEAR_HALT. 0 or a negative errno.
int selectAlternateSetting(std::uint32_t address, unsigned interface, unsigned altSetting);
int clearEndpointHalt(std::uint32_t address, unsigned endpoint);

// The wait before the one retry of a busy reset or configuration change (1 s); tests shorten it.
void setBusyRetryDelay(std::chrono::milliseconds delay);

}  // namespace qv
