#pragma once
// The replies to transfers: each fills its reply from the transfer's result and queues it to the
// requesting connection, which frees the request and gives back the reply's budget. The IN data
// are in place already (received into the reply); only the packed isochronous reply moves them.

#include <cstdint>

#include "sharing/urb_relay.hpp"

namespace qv {

// Reply 19 (bulk, interrupt, stream): at 33 the actual length, or the status when negative.
void completeBulkTransfer(TransferResult& result);
// Reply 14 (control): the request's setup bytes at 33 (filled by the handler), status at 41,
// actual length at 45.
void completeControlTransfer(TransferResult& result);
// Reply 37 (isochronous): result at 33 as for bulk, error count at 37, start frame at 41; the
// packet table at 45 was filled by the reaper.
void completeIsoTransfer(TransferResult& result);
// Reply 76: as 37, with the IN packets' received bytes moved together and the payload shortened
// to them; a failed transfer goes out as an unpacked 37.
void completePackedIsoTransfer(TransferResult& result);

// Moves the received bytes of `packetCount` packets in `data` (each packet at its nominal offset,
// `table` the packet table: length, actual length, status) so that each follows the previous
// packet's received bytes; returns the bytes kept. A packet claiming more than its nominal length,
// or reaching past `dataLength`, is cut to what lies inside both.
std::uint32_t packIsoPackets(std::uint8_t* data, std::uint32_t dataLength, const std::uint8_t* table,
                             std::uint32_t packetCount);

}  // namespace qv
