#pragma once
// Hub ports: static (ClaimPorts, ClaimPort) and dynamic (types 83, 84) port claims, and port power
// with the port memory list and the USB 3 companion hub.

#include <cstdint>
#include <string>

#include "net/message.hpp"

namespace qv {

// Creates the claimed hub list (hotplug start-up) and the port memory list (start-up).
void createClaimedHubList();
void createPortMemory();
// Step 4 of addDevice for a hub: true when the hub was consumed (claimed, or refused) and must
// not be registered. The claim opens the node hubNodePath gives for `hubUevent` (made when
// missing); `hubNodePath` is accepted for the caller's convenience and not needed.
bool claimHubPorts(const std::string& hubUevent, const std::string& hubPath, bool hotplug, const std::string& hubNodePath);
// Closes every claimed hub's descriptor (which ends its claims) and empties the list.
void releaseClaimedHubs();
// Forgets the ports switched through port power (shutdown of the device engine).
void clearPortMemory();

// Switches the power of the port device `address` hangs on (also after it vanished, through the
// port memory list): 0, -ENODEV when the port cannot be determined, else the failing request's result.
int switchHubPortPower(std::uint32_t address, bool on);
// Port count and logical power switching mode from the hub class descriptor.
bool readHubInfo(int fd, std::uint8_t* portCount, std::uint8_t* powerSwitching);
// The other half of the USB 3 hub open on `fd` (same Container ID, port count and power
// switching mode): true with an open read-write descriptor the caller closes.
bool findCompanionHub(int fd, const std::uint8_t containerId[16], int* companionFd);

// The handlers of types 83 and 84 (the table is in net/dispatch.cpp).
bool claimPortHandler(std::uint16_t connectionId, MessagePtr& message);
bool releasePortHandler(std::uint16_t connectionId, MessagePtr& message);

}  // namespace qv
