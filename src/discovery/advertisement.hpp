#pragma once
// The multicast DNS advertisement of the client listener: one DNS-SD service instance, announced
// by the embedded responder on its own thread ("advertise") and started afresh, five seconds after
// closing, whenever the network change monitor ("ipChange") sees a new IPv4 address.

namespace qv {

// At start-up, once the network services run: when UseAVAHI is "1", works out the instance name
// (DNSFriendlyName, with " (SSL)" when SSLCert is set) and starts the advertisement thread for the
// listener's bound `port`. Failures are logged by that thread; the server runs on without it.
void startAdvertising(int port);

// At shutdown: stops the advertisement (goodbye packets included) and joins its threads; returns
// within about two seconds. Does nothing when advertising was off.
void stopAdvertising();

}  // namespace qv
