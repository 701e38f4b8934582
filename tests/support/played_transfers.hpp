#pragma once
// The played server of the attach bridge's tests and fuzz targets: what a transfer request asks
// for, read with the server's own readers, and the answers a server gives, built with the wire
// layer's encoders. An IN answer always carries the full room its request asked for, `data` at
// its start and zeros after it, as the server's in-place replies do.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "net/message.hpp"
#include "net/payload_reader.hpp"
#include "net/wire/device_operations.hpp"
#include "net/wire/transfers.hpp"

namespace played {

inline qv::proto::BulkRequest bulkRequest(const qv::Message& request) {
  qv::PayloadReader reader(request);
  return qv::proto::readBulkRequest(reader);
}

inline qv::proto::ControlRequest controlRequest(const qv::Message& request) {
  qv::PayloadReader reader(request);
  return qv::proto::readControlRequest(reader);
}

inline std::vector<std::uint8_t> room(std::size_t length, const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> r(length, 0);
  std::copy_n(data.begin(), std::min(length, data.size()), r.begin());
  return r;
}

// 19 to a bulk or interrupt request: the result, then for IN the requested length of room.
inline qv::MessagePtr bulkAnswer(const qv::Message& request, std::int32_t result,
                                 const std::vector<std::uint8_t>& data = {}) {
  const auto r = bulkRequest(request);
  const bool in = r.endpoint & qv::kUsbDirIn;
  return qv::proto::encodeBulkReply(request, result, in ? room(r.length, data) : std::vector<std::uint8_t>{});
}

// 14 to a control request: its setup packet, status, actual length, then for IN wLength of room.
inline qv::MessagePtr controlAnswer(const qv::Message& request, std::int32_t status, std::uint32_t actual,
                                    const std::vector<std::uint8_t>& data = {}) {
  const auto r = controlRequest(request);
  return qv::proto::encodeControlReply(request, r.setup, status, actual,
                                       r.setup.in() ? room(r.setup.length, data) : std::vector<std::uint8_t>{});
}

// The answer to an abort once the endpoint's queue is cancelled.
inline qv::MessagePtr abortAnswer(const qv::Message& request) {
  return qv::proto::encodeOperationReply(request, qv::MessageType::AbortEndpointReply, 0);
}

}  // namespace played
