#pragma once
// The network change monitor: listens to the kernel's IPv4 address notifications (NETLINK_ROUTE,
// group RTMGRP_IPV4_IFADDR) and asks the advertisement to start again when an address is added,
// so that clients see the server at its new address.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qv {

// Walks the netlink messages of one receive and tells whether one of them is a new address
// (RTM_NEWADDR) carrying a local address attribute (IFA_LOCAL). The walk ends at an end-of-dump
// message, at a message length that is below the header or beyond the bytes received, and at fewer
// than a header's bytes; what was seen before it still counts. Reads `length` bytes of `data` and
// nothing else, at any alignment.
bool sawNewLocalAddress(const std::uint8_t* data, std::size_t length);

// Thread entry ("ipChange"): runs until `stop` is set (polled every second) or a socket error ends
// it, and sets `restart` for each receive that sawNewLocalAddress. Never clears `restart`.
// Failures are logged and only end the monitor.
void runNetworkChangeMonitor(const std::atomic<bool>& stop, std::atomic<bool>& restart);

}  // namespace qv
