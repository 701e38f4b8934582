// The vhci_hcd <-> qvusbd translation (see vhci_bridge.hpp for the rules it keeps).

#include "vhci_bridge.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "usb/usb_constants.hpp"

namespace qvusb {
namespace {

uint32_t readBe32(const uint8_t* p) {
  // Each byte is widened before the shift, because a byte of 0x80 or more shifted by 24 would not
  // fit a signed int.
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void writeBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// The statuses that mean a transfer was cancelled rather than failed; answer() uses them to settle
// an unlinked URB.
bool cancelStatus(int32_t status) { return status == -ENOENT || status == -ECONNRESET || status == -ESHUTDOWN; }

}  // namespace

VhciHeader parseVhciHeader(std::span<const uint8_t, kVhciHeaderLength> b) {
  VhciHeader h;
  // The order of this table is the wire order: ten 32-bit fields fill bytes 0 to 39 and the setup
  // packet takes bytes 40 to 47. encodeVhciHeader() lists the same order, and both must change
  // together.
  uint32_t* fields[] = {&h.command,     &h.seqnum,     &h.devid,           &h.direction, &h.ep,
                        &h.transferFlags, &h.bufferLength, &h.startFrame, &h.numberOfPackets, &h.interval};
  for (std::size_t i = 0; i < std::size(fields); ++i) *fields[i] = readBe32(&b[4 * i]);
  std::copy_n(&b[40], 8, h.setup.begin());
  return h;
}

std::array<uint8_t, kVhciHeaderLength> encodeVhciHeader(const VhciHeader& h) {
  std::array<uint8_t, kVhciHeaderLength> b{};
  const uint32_t fields[] = {h.command,      h.seqnum,       h.devid,      h.direction,       h.ep,
                             h.transferFlags, h.bufferLength, h.startFrame, h.numberOfPackets, h.interval};
  for (std::size_t i = 0; i < std::size(fields); ++i) writeBe32(&b[4 * i], fields[i]);
  std::copy(h.setup.begin(), h.setup.end(), &b[40]);
  return b;
}

int32_t kernelStatus(int32_t serverStatus) {
  // Linux errno values end at 4095, so -32 passes unchanged while -5000 becomes -EPROTO. Zero and
  // positive values pass too.
  if (serverStatus >= -4095) return serverStatus;
  return -EPROTO;
}

// --- EndpointMap ---------------------------------------------------------------------------------

EndpointMap::EndpointMap(std::span<const uint8_t> d) {
  constexpr std::size_t kDeviceDescriptor = qv::kUsbDeviceDescriptorLength;
  if (d.size() < kDeviceDescriptor) return;
  std::size_t at = kDeviceDescriptor;
  // Configurations are read back to back. The walk ends at the first one that is malformed or cut
  // short, and those before it stay usable.
  while (at + 9 <= d.size() && d[at] >= 9 && d[at + 1] == qv::kUsbDescConfiguration) {
    const std::size_t total = qv::readLe16(&d[at + 2]);
    // The total length is checked against the block before anything inside is read. A total below
    // 9 could not even cover the configuration descriptor, and zero would keep the loop in place.
    if (total < 9 || at + total > d.size()) break;
    Configuration c;
    c.value = d[at + 5];
    const std::size_t end = at + total;
    // Starts behind the configuration descriptor itself and steps by each descriptor's own length,
    // so class-specific descriptors are passed over.
    for (std::size_t x = at + d[at]; x + 2 <= end;) {
      const std::size_t length = d[x];
      // A length below 2 cannot hold the length and type bytes, and a zero would never advance x.
      if (length < 2 || x + length > end) break;
      if (d[x + 1] == qv::kUsbDescInterface && length >= 9) {
        c.settings.push_back(Setting{d[x + 2], d[x + 3], d[x + 5], d[x + 6], d[x + 7], {}});
      } else if (d[x + 1] == qv::kUsbDescEndpoint && length >= 7 && !c.settings.empty()) {
        // An endpoint belongs to the interface descriptor before it, so one that comes before any
        // interface is ignored. The low two attribute bits are the transfer type.
        c.settings.back().endpoints.emplace_back(d[x + 2], uint8_t(d[x + 3] & 3));
      }
      x += length;
    }
    configurations_.push_back(std::move(c));
    at = end;
  }
  if (!configurations_.empty()) active_ = configurations_.front().value;
}

const EndpointMap::Configuration* EndpointMap::find(uint8_t value) const {
  for (const auto& c : configurations_)
    if (c.value == value) return &c;
  return nullptr;
}

// An interface without an entry in alternate_ counts as being at setting 0. Endpoints of settings
// not selected are skipped, because the same address may have another type there.
std::optional<uint8_t> EndpointMap::typeOf(uint8_t endpointAddress) const {
  const Configuration* c = active_ ? find(active_) : nullptr;
  if (!c) return std::nullopt;
  for (const auto& s : c->settings) {
    auto selected = alternate_.find(s.interfaceNumber);
    if (s.alternateSetting != (selected == alternate_.end() ? 0 : selected->second)) continue;
    for (const auto& [address, type] : s.endpoints)
      if (address == endpointAddress) return type;
  }
  return std::nullopt;
}

std::optional<BulkOnlyPipes> EndpointMap::bulkOnlyPipes() const {
  constexpr uint8_t kMassStorage = 8, kScsi = 6, kBulkOnly = 0x50;
  const Configuration* c = active_ ? find(active_) : nullptr;
  if (!c) return std::nullopt;
  for (const auto& s : c->settings) {
    auto selected = alternate_.find(s.interfaceNumber);
    if (s.alternateSetting != (selected == alternate_.end() ? 0 : selected->second)) continue;
    if (s.interfaceClass != kMassStorage || s.interfaceSubClass != kScsi || s.interfaceProtocol != kBulkOnly) continue;
    BulkOnlyPipes pipes{s.interfaceNumber, 0, 0};
    for (const auto& [address, type] : s.endpoints) {
      // The direction bit picks the slot and the first bulk endpoint of each direction keeps it.
      // With endpoints 0x81 and 0x02, in becomes 0x81 and out 0x02. An interface that lacks either
      // one is passed over.
      uint8_t& slot = address & qv::kUsbDirIn ? pipes.in : pipes.out;
      if (type == kTransferBulk && !slot) slot = address;
    }
    if (pipes.in && pipes.out) return pipes;
  }
  return std::nullopt;
}

bool EndpointMap::setConfiguration(uint8_t value) {
  if (value != 0 && !find(value)) return false;
  active_ = value;
  // Selected settings belong to the old configuration; in a newly set one every interface starts
  // at setting 0 again.
  alternate_.clear();
  return true;
}

bool EndpointMap::setInterface(uint8_t interfaceNumber, uint8_t alternateSetting) {
  const Configuration* c = active_ ? find(active_) : nullptr;
  if (!c) return false;
  for (const auto& s : c->settings) {
    if (s.interfaceNumber == interfaceNumber && s.alternateSetting == alternateSetting) {
      alternate_[interfaceNumber] = alternateSetting;
      return true;
    }
  }
  return false;
}

// --- VhciBridge ----------------------------------------------------------------------------------

VhciBridge::VhciBridge(uint32_t address, std::span<const uint8_t> descriptors, bool readahead)
    : address_(address), endpoints_(descriptors), readahead_(readahead) {
  readahead_.setPipes(endpoints_.bulkOnlyPipes());
}

bool VhciBridge::fail(std::string why) {
  // The first reason is kept, as later ones may only follow from it. The false result lets callers
  // write return fail(...).
  if (failure_.empty()) failure_ = std::move(why);
  return false;
}

// Collects bytes in input_ and handles each complete message in it. A partial header or body stays
// there for the next call.
bool VhciBridge::fromKernel(std::span<const uint8_t> bytes, Clock::time_point now) {
  if (failed()) return false;
  input_.insert(input_.end(), bytes.begin(), bytes.end());
  while (input_.size() - inputStart_ >= kVhciHeaderLength) {
    // This pointer and the body span made from it stay valid through the loop because input_ is
    // neither grown nor trimmed until the loop is over.
    const uint8_t* at = input_.data() + inputStart_;
    const VhciHeader h = parseVhciHeader(std::span<const uint8_t, kVhciHeaderLength>(at, kVhciHeaderLength));
    if (h.ep > 15 || h.direction > kVhciDirIn)
      return fail("the kernel sent endpoint " + std::to_string(h.ep) + " direction " + std::to_string(h.direction));
    std::size_t body = 0;
    if (h.command == kVhciCmdSubmit) {
      if (h.bufferLength > kVhciMaxTransfer)
        return fail("the kernel submitted " + std::to_string(h.bufferLength) + " bytes");
      if (h.numberOfPackets > kVhciMaxPackets)
        return fail("the kernel submitted " + std::to_string(h.numberOfPackets) + " packets");
      // OUT data comes first, then 16 bytes per packet. An OUT URB of 3072 bytes in 8 packets has
      // a body of 3200 bytes, while the same URB for IN has only the 128 bytes of descriptors.
      body = (h.direction == kVhciDirOut ? h.bufferLength : 0) +
             std::size_t(h.numberOfPackets) * kVhciIsoDescriptorLength;
    } else if (h.command != kVhciCmdUnlink) {
      return fail("the kernel sent unknown command " + std::to_string(h.command));
    }
    // The limits above have been checked by now, so a bad length fails at once instead of waiting
    // for a body that size. The header is parsed again when more bytes arrive.
    if (input_.size() - inputStart_ < kVhciHeaderLength + body) break;
    inputStart_ += kVhciHeaderLength + body;
    if (h.command == kVhciCmdSubmit) {
      if (!takeSubmit(h, std::span<const uint8_t>(at + kVhciHeaderLength, body), now)) return false;
    } else {
      takeUnlink(h, now);
      // takeUnlink() returns nothing, so its failure shows only here.
      if (failed()) return false;
    }
  }
  if (inputStart_ == input_.size()) {
    input_.clear();
    inputStart_ = 0;
  } else if (inputStart_ > 0) {
    // The handled prefix is removed once per call, so the remaining bytes are not moved for every
    // message.
    input_.erase(input_.begin(), input_.begin() + std::ptrdiff_t(inputStart_));
    inputStart_ = 0;
  }
  return true;
}

// Queues the request for one URB, by endpoint 0, isochronous, or bulk and interrupt. An
// isochronous URB without packets is answered on the spot, and a bulk URB may be served from a
// prediction instead.
bool VhciBridge::takeSubmit(const VhciHeader& h, std::span<const uint8_t> body, Clock::time_point) {
  // Both maps hold one entry per URB in flight, so a second URB with the same seqnum would make
  // answers and unlinks ambiguous.
  if (bySeqnum_.count(h.seqnum)) return fail("the kernel reused seqnum " + std::to_string(h.seqnum) + " in flight");
  const bool in = h.direction == kVhciDirIn;
  const uint8_t endpoint = uint8_t(h.ep | (in ? qv::kUsbDirIn : 0));
  const std::span<const uint8_t> out = in ? std::span<const uint8_t>{} : body.first(h.bufferLength);
  const bool shortNotOk = in && (h.transferFlags & kUrbShortNotOk);

  Pending p;
  p.submit = h;
  if (h.ep == 0) {
    if (h.numberOfPackets) return fail("the kernel sent isochronous packets to endpoint 0");
    p.control = true;
    const uint8_t* s = h.setup.data();
    p.setup = ControlSetup{s[0], s[1], qv::readLe16(s + 2), qv::readLe16(s + 4), qv::readLe16(s + 6)};
    ControlSetup asked = p.setup;
    // The server is asked for no more than the kernel's buffer holds: a setup length of 255 with
    // an 18-byte buffer asks for 18. The pending entry keeps the setup as the kernel sent it.
    if (asked.in()) asked.length = uint16_t(std::min<uint32_t>(asked.length, h.bufferLength));
    // Runs before send(), so an abort for abandoned predictions is queued ahead of the control
    // request.
    follow(readahead_.controlSubmitted(p.setup), nullptr);
    send(controlRequest(address_, asked, out, shortNotOk ? kShortNotOk : 0), std::move(p));
    return true;
  }
  const auto type = endpoints_.typeOf(endpoint);
  if (h.numberOfPackets > 0 || type == kTransferIsochronous) {
    // In an OUT body the descriptors follow the data; an IN body consists of descriptors alone.
    const uint8_t* d = body.data() + (in ? 0 : h.bufferLength);
    std::vector<uint32_t> lengths;
    std::vector<uint8_t> gathered;
    uint64_t total = 0;
    for (uint32_t i = 0; i < h.numberOfPackets; ++i, d += kVhciIsoDescriptorLength) {
      VhciIsoPacket packet{readBe32(d), readBe32(d + 4), 0, 0};
      total += packet.length;
      // The sum is made in 64 bits, since in 32 bits an offset of 0xFFFFFFF0 plus a length of 0x20
      // would wrap to 0x10 and pass.
      if (uint64_t(packet.offset) + packet.length > h.bufferLength)
        return fail("isochronous packet " + std::to_string(i) + " lies outside its buffer");
      // Packed answers must fit the buffer too, so packets may not add up to more than it.
      if (total > h.bufferLength) return fail("isochronous packets add up to more than their buffer");
      lengths.push_back(packet.length);
      // The packets' bytes are joined in packet order without the gaps between them; the server
      // gets the lengths separately.
      if (!in) gathered.insert(gathered.end(), out.begin() + packet.offset, out.begin() + packet.offset + packet.length);
      p.packets.push_back(packet);
    }
    if (lengths.empty()) {  // the server answers no request without packets
      retSubmit(p, 0, 0, {}, nullptr);
      return true;
    }
    send(isoRequest(address_, endpoint, lengths, gathered, in), std::move(p));
    return true;
  }
  // An endpoint the descriptors do not show is sent as bulk. It gets no readahead, which needs a
  // type known to be bulk.
  const uint8_t urbType = type == kTransferInterrupt ? kUrbInterrupt : kUrbBulk;
  BulkOnlyReadahead::Steps steps;
  if (type == kTransferBulk) {
    const auto& pipes = readahead_.pipes();
    // The last argument says whether the IN pipe is free of kernel URBs sent under their own
    // requests; without known pipes it counts as free.
    steps = readahead_.bulkSubmitted(endpoint, h.bufferLength, out, !pipes || !inPipeBusy(pipes->in));
  }
  // Predicted requests are held back until this URB's own request is queued. The server then
  // receives the command block wrapper before the reads that depend on it.
  auto predictions = std::move(steps.request);
  steps.request.clear();
  if (follow(steps, &p)) return true;
  // Marks the URB so that fromServer() hands its result to commandAnswered().
  p.command = !predictions.empty();
  send(bulkRequest(address_, endpoint, out, in ? h.bufferLength : 0, urbType, shortNotOk ? kShortNotOk : 0),
       std::move(p));
  steps = {};
  steps.request = std::move(predictions);
  follow(steps, nullptr);
  return true;
}

namespace {

uint8_t endpointOf(const VhciHeader& submit) {
  // Endpoint 0 never gets the IN bit, since control transfers in both directions share one
  // address.
  return uint8_t(submit.ep | (submit.direction == kVhciDirIn && submit.ep ? qv::kUsbDirIn : 0));
}

}  // namespace

bool VhciBridge::inPipeBusy(uint8_t endpoint) const {
  // URBs that took a prediction do not count, because their request was already made by readahead.
  for (const auto& [tag, p] : pending_)
    if (!p.prediction && !p.control && endpointOf(p.submit) == endpoint) return true;
  return false;
}

// The order is fixed: abandoned predictions go first with their abort, then the URB takes its
// prediction, then new predictions are requested. An id in predictionTags_ always has its tag in
// predicted_, and both entries are added and removed together.
bool VhciBridge::follow(const BulkOnlyReadahead::Steps& steps, const Pending* urb) {
  std::optional<uint8_t> abort;
  for (uint64_t id : steps.abandon) {
    auto tag = predictionTags_.find(id);
    if (tag == predictionTags_.end()) continue;  // never requested
    auto it = predicted_.find(tag->second);
    if (it != predicted_.end()) {
      // A prediction already answered is simply forgotten. One still under way leaves its tag in
      // dropped_, so fromServer() swallows the late answer, and its endpoint is aborted. Several
      // such reads on one endpoint need one abort, which cancels by endpoint.
      if (!it->second.answered) {
        dropped_.insert(tag->second);
        abort = it->second.endpoint;
      }
      predicted_.erase(it);
    }
    predictionTags_.erase(tag);
  }
  if (abort) {
    // Before anything the kernel sends next: its URB must not queue behind a request it never made.
    Request r = endpointRequest(qv::MessageType::AbortEndpoint, address_, *abort);
    aborts_.insert(r.expected.tag);
    requests_.push_back(std::move(r.message));
  }
  bool answered = false;
  if (steps.answerFrom && urb) {
    const Tag tag = predictionTags_.at(*steps.answerFrom);
    predictionTags_.erase(*steps.answerFrom);
    auto it = predicted_.find(tag);
    // Works on a copy, with the prediction's expected answer in place of a request of its own.
    Pending p = *urb;
    p.expected = it->second.expected;
    if (it->second.answered) {
      // The result is moved out before the entry holding it is erased.
      std::optional<TransferResult> result = std::move(it->second.result);
      predicted_.erase(it);
      answer(p, std::move(result));
    } else {
      predicted_.erase(it);
      // The answer is still on its way, so the URB takes over the prediction's tag and waits in
      // pending_ like any other. The id lets fromServer() and expire() tell readahead how it
      // ended.
      p.prediction = *steps.answerFrom;
      bySeqnum_[p.submit.seqnum] = tag;
      pending_[tag] = std::move(p);
    }
    answered = true;
  }
  for (const auto& prediction : steps.request) {
    Request r = bulkRequest(address_, prediction.endpoint, {}, prediction.length, kUrbBulk, 0);
    predictionTags_[prediction.id] = r.expected.tag;
    predicted_[r.expected.tag] = Predicted{prediction.id, prediction.endpoint, r.expected, std::nullopt, false};
    requests_.push_back(std::move(r.message));
  }
  return answered;
}

void VhciBridge::send(Request request, Pending pending) {
  // The seqnum is read before pending is moved away. From here the URB is found by tag for its
  // answer and by seqnum for an unlink, so both entries must be removed together.
  const uint32_t seqnum = pending.submit.seqnum;
  pending.expected = request.expected;
  bySeqnum_[seqnum] = request.expected.tag;
  pending_[request.expected.tag] = std::move(pending);
  requests_.push_back(std::move(request.message));
}

void VhciBridge::takeUnlink(const VhciHeader& h, Clock::time_point now) {
  // In an unlink this field holds the seqnum of the URB to cancel, while h.seqnum numbers the
  // unlink itself.
  const uint32_t target = h.transferFlags;
  auto it = bySeqnum_.find(target);
  if (it == bySeqnum_.end()) {
    retUnlink(h, h.seqnum, 0);  // answered already, or never seen: nothing left to cancel
    return;
  }
  Pending& p = pending_.at(it->second);
  if (p.unlinkSeqnum) {
    fail("the kernel unlinked seqnum " + std::to_string(target) + " twice");
    return;
  }
  // The URB stays pending: its answer or expire() decides what the kernel is told, and only then
  // is the unlink answered.
  p.unlinkSeqnum = h.seqnum;
  p.unlinkedAt = now;
  // The protocol cancels by endpoint: every URB of this endpoint in flight on the server ends.
  const uint8_t endpoint = endpointOf(p.submit);
  Request abort = endpointRequest(qv::MessageType::AbortEndpoint, address_, endpoint);
  aborts_.insert(abort.expected.tag);
  requests_.push_back(std::move(abort.message));
  // The abort also ends predicted reads on this endpoint, so readahead has to hear of it.
  follow(readahead_.unlinked(endpoint), nullptr);
}

// Looks the tag up among aborts, dropped requests, unclaimed predictions and pending URBs in turn.
// A false result leaves the message with the caller.
bool VhciBridge::fromServer(qv::MessagePtr& message) {
  if (!message || message->size() < qv::kHeaderLength) return false;
  Tag tag;
  std::memcpy(tag.data(), message->data() + qv::kTagOffset, tag.size());
  if (message->is(qv::MessageType::AbortEndpointReply) && aborts_.erase(tag)) {
    message.reset();
    return true;
  }
  if (dropped_.erase(tag)) {
    message.reset();
    return true;
  }
  if (auto predicted = predicted_.find(tag); predicted != predicted_.end()) {
    Predicted& pr = predicted->second;
    // Only the first answer is taken; a repeated or unfitting one is left to the caller.
    if (pr.answered || !pr.expected.matches(*message)) return false;
    // The answer is kept until a URB claims it. Nothing goes to the kernel yet, as it has not
    // asked for this data.
    pr.result = parseTransferAnswer(std::move(message), pr.expected);
    pr.answered = true;
    const int32_t status = pr.result ? pr.result->status : -EPROTO;
    const uint32_t actual = pr.result ? pr.result->actual : 0;
    follow(readahead_.predictionAnswered(pr.id, status, actual), nullptr);
    return true;
  }
  auto it = pending_.find(tag);
  if (it == pending_.end() || !it->second.expected.matches(*message)) return false;
  // The URB leaves both maps before it is answered. Once the answer is out the kernel may reuse
  // the seqnum, and an unlink that comes late must find nothing in flight.
  Pending p = std::move(it->second);
  pending_.erase(it);
  bySeqnum_.erase(p.submit.seqnum);
  std::optional<TransferResult> result = parseTransferAnswer(std::move(message), p.expected);
  // Both values are copied because answer() takes the result away, and readahead still needs them
  // afterwards.
  const int32_t status = result ? result->status : -EPROTO;
  const uint32_t actual = result ? result->actual : 0;
  answer(p, std::move(result));
  if (p.prediction) follow(readahead_.predictionAnswered(*p.prediction, status, actual), nullptr);
  if (p.command) follow(readahead_.commandAnswered(status, actual), nullptr);
  return true;
}

// Turns a server result into what the kernel gets for one URB: a RET_SUBMIT, a RET_UNLINK, or
// both. Without a result the status stays -EPROTO and nothing counts as moved.
void VhciBridge::answer(Pending& p, std::optional<TransferResult> result) {
  const bool in = p.submit.direction == kVhciDirIn;
  const uint32_t room = p.submit.bufferLength;
  int32_t status = -EPROTO;
  uint32_t actual = 0;
  std::span<const uint8_t> data;
  std::vector<uint8_t> tail;
  uint32_t errorCount = 0, startFrame = 0;
  qv::MessagePtr owner;
  auto descriptor = [&tail](const VhciIsoPacket& nominal, uint32_t moved, int32_t packetStatus) {
    uint8_t d[kVhciIsoDescriptorLength];
    writeBe32(d, nominal.offset);
    writeBe32(d + 4, nominal.length);
    writeBe32(d + 8, moved);
    writeBe32(d + 12, uint32_t(packetStatus));
    tail.insert(tail.end(), d, d + sizeof d);
  };
  if (!result) {
    // vhci reads the descriptors of every isochronous answer, a failed one too.
    for (const auto& packet : p.packets) descriptor(packet, 0, -EPROTO);
  } else {
    status = kernelStatus(result->status);
    if (p.packets.empty()) {
      actual = std::min(result->actual, room);
      if (in) data = result->data.first(std::min<std::size_t>(result->data.size(), actual));
      // For IN the length is what is really sent, so header and data agree. If the server claims
      // 512 bytes but delivers 100, the kernel is told 100.
      if (in) actual = uint32_t(data.size());
      // The kernel asked for a short read to be an error: 13 bytes into a buffer of 512 then end
      // with -EREMOTEIO, though the data is still passed on.
      if (!p.control && in && status == 0 && (p.submit.transferFlags & kUrbShortNotOk) && actual < room)
        status = -EREMOTEIO;
      // The endpoint map follows the device only once the server reports success, so a refused
      // request leaves the old types in force. The bulk pipes may have moved with the change, so
      // readahead gets them anew.
      if (p.control && status == 0) {
        const ControlSetup& s = p.setup;
        if (s.requestType == qv::kUsbRecipientDevice && s.request == qv::kUsbSetConfiguration)
          endpoints_.setConfiguration(uint8_t(s.value));
        else if (s.requestType == qv::kUsbRecipientInterface && s.request == qv::kUsbSetInterface)
          endpoints_.setInterface(uint8_t(s.index), uint8_t(s.value));
        follow(readahead_.setPipes(endpoints_.bulkOnlyPipes()), nullptr);
      }
      // data points into this message, so the message must travel with the output until the bytes
      // are written.
      owner = std::move(result->answer);
    } else {
      // Packed IN data, and every descriptor with its own offset and what it moved; the actual
      // lengths add up to the URB's, as vhci checks.
      errorCount = result->errorCount;
      startFrame = result->startFrame;
      std::vector<uint8_t> packed;
      for (std::size_t i = 0; i < p.packets.size(); ++i) {
        const IsoPacket& got = result->packets[i];
        // No packet may move more than the kernel gave it room for. Three IN packets of 192 bytes
        // that moved 192, 100 and 0 give 292 packed bytes and an actual length of 292, while their
        // descriptors keep the offsets they came with.
        const uint32_t moved = std::min(got.actual, p.packets[i].length);
        if (in) packed.insert(packed.end(), got.data.begin(), got.data.begin() + std::min<std::size_t>(moved, got.data.size()));
        const uint32_t counted = in ? uint32_t(std::min<std::size_t>(moved, got.data.size())) : moved;
        actual += counted;
        descriptor(p.packets[i], counted, kernelStatus(got.status));
      }
      // The packed data goes in front of the descriptors, the order the kernel reads them in.
      if (in) tail.insert(tail.begin(), packed.begin(), packed.end());
    }
  }
  if (p.unlinkSeqnum) {
    // The server reports a discarded transfer as success with what moved so far, so an unlinked
    // URB that succeeded without moving anything was cancelled; an error of its own (a stall) is
    // still the kernel's to see.
    const bool moved = actual > 0 || (room == 0 && p.packets.empty());
    // With an unlink pending, success with 0 of 512 bytes counts as cancelled, and success with
    // 100 is delivered. A successful transfer with no buffer and no packets had nothing to move,
    // so it counts as completed.
    if (cancelStatus(status) || (status == 0 && !moved)) {
      retUnlink(p.submit, *p.unlinkSeqnum, -ECONNRESET);
      return;
    }
    // The URB's own answer goes first; the RET_UNLINK 0 after it says there was nothing left to
    // cancel.
    retSubmit(p, status, actual, data, std::move(owner), errorCount, startFrame, std::move(tail));
    retUnlink(p.submit, *p.unlinkSeqnum, 0);
    return;
  }
  retSubmit(p, status, actual, data, std::move(owner), errorCount, startFrame, std::move(tail));
}

// Builds the reply from the submit's own header fields, reusing fields by position: the status
// goes where the flags were and the error count where the interval was.
void VhciBridge::retSubmit(const Pending& p, int32_t status, uint32_t actual, std::span<const uint8_t> data,
                           qv::MessagePtr owner, uint32_t errorCount, uint32_t startFrame, std::vector<uint8_t> tail) {
  VhciHeader h;
  h.command = kVhciRetSubmit;
  h.seqnum = p.submit.seqnum;
  h.devid = p.submit.devid;
  h.direction = p.submit.direction;
  h.ep = p.submit.ep;
  h.transferFlags = uint32_t(status);
  h.bufferLength = actual;
  h.startFrame = startFrame;
  h.numberOfPackets = p.submit.numberOfPackets;
  h.interval = errorCount;
  KernelOutput o;
  const auto head = encodeVhciHeader(h);
  o.head.assign(head.begin(), head.end());
  // An OUT reply carries no data, only the count of bytes moved.
  if (p.submit.direction == kVhciDirIn) o.data = data;
  o.tail = std::move(tail);
  o.owner = std::move(owner);
  output_.push_back(std::move(o));
}

// seqnum is that of the unlink command, not of the URB it named. base only lends device, direction
// and endpoint, so either the unlink's or the URB's header will do.
void VhciBridge::retUnlink(const VhciHeader& base, uint32_t seqnum, int32_t status) {
  VhciHeader h;
  h.command = kVhciRetUnlink;
  h.seqnum = seqnum;
  h.devid = base.devid;
  h.direction = base.direction;
  h.ep = base.ep;
  h.transferFlags = uint32_t(status);
  KernelOutput o;
  const auto head = encodeVhciHeader(h);
  o.head.assign(head.begin(), head.end());
  output_.push_back(std::move(o));
}

// Keeps a silent server from blocking the kernel, which waits for each unlink to be answered. URBs
// without an unlink are left alone however old they are.
void VhciBridge::expire(Clock::time_point now, Clock::duration grace) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    const Pending& p = it->second;
    if (!p.unlinkSeqnum || now - p.unlinkedAt < grace) {
      ++it;
      continue;
    }
    retUnlink(p.submit, *p.unlinkSeqnum, -ECONNRESET);
    // The tag is remembered so that a late answer is consumed and never reaches the kernel for a
    // seqnum it has given up.
    dropped_.insert(it->first);
    bySeqnum_.erase(p.submit.seqnum);
    // Copied first, because p refers to the entry erased next. follow() is given no URB here, so
    // it does not touch pending_ and the iterator stays valid.
    const std::optional<uint64_t> prediction = p.prediction;
    it = pending_.erase(it);
    // Readahead waits for no answer that is now dropped.
    if (prediction) follow(readahead_.predictionAnswered(*prediction, -ECONNRESET, 0), nullptr);
  }
}

std::vector<qv::MessagePtr> VhciBridge::takeRequests() { return std::exchange(requests_, {}); }

std::deque<KernelOutput> VhciBridge::takeKernelOutput() { return std::exchange(output_, {}); }

}  // namespace qvusb
