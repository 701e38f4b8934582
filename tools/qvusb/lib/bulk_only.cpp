/*
 * Picks a device's bulk endpoint pair, builds the byte blocks of a SCSI command and runs the
 * command as two or three bulk transfers on a Connection. The builders and the parser work on
 * fixed layouts and touch no connection; scsiCommand does the I/O and puts its transfers under one
 * deadline. Wrapper fields are little-endian while numbers inside the SCSI blocks are big-endian,
 * hence the separate writers.
 */
#include "bulk_only.hpp"

#include <algorithm>
#include <cstring>

#include "stream.hpp"
#include "usb/usb_constants.hpp"

namespace qvusb {
namespace {

constexpr uint8_t kMassStorageClass = 8, kBulkOnlyProtocol = 0x50;
// Written little-endian, 0x43425355 becomes the bytes 55 53 42 43, which read "USBC".
constexpr uint32_t kCommandSignature = 0x43425355, kStatusSignature = 0x53425355;  // "USBC", "USBS"

// Most significant byte first: 0x00012345 is stored as 00 01 23 45. The block must reach at least
// to at + 3.
void put32be(std::vector<uint8_t>& cdb, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) cdb[at + i] = uint8_t(v >> (24 - 8 * i));
}

}  // namespace

std::optional<BulkOnlyEndpoints> bulkOnlyEndpoints(const std::vector<Endpoint>& endpoints) {
  BulkOnlyEndpoints found;
  for (const Endpoint& e : endpoints) {
    if (e.interfaceClass != kMassStorageClass || e.interfaceProtocol != kBulkOnlyProtocol ||
        e.transferType() != kTransferBulk)
      continue;
    uint8_t& slot = e.in() ? found.in : found.out;
    // Zero marks an empty slot, which works because endpoint 0 is the control endpoint and is not
    // a bulk one. The first match in each direction wins.
    if (!slot) slot = e.address;
  }
  if (!found.in || !found.out) return std::nullopt;
  return found;
}

std::vector<uint8_t> commandBlockWrapper(uint32_t tag, uint32_t dataLength, bool in, std::span<const uint8_t> cdb,
                                         uint8_t lun) {
  // Starts as zeros, so a block shorter than 16 bytes is padded up to the fixed 31; byte 14 tells
  // the device how many of them count.
  std::vector<uint8_t> w(kCommandWrapperLength);
  const std::size_t cdbLength = std::min<std::size_t>(cdb.size(), 16);
  qv::writeLe32(&w[0], kCommandSignature);
  qv::writeLe32(&w[4], tag);
  qv::writeLe32(&w[8], dataLength);
  w[12] = in ? qv::kUsbDirIn : 0;  // bmCBWFlags: data from the device
  w[13] = lun;
  w[14] = uint8_t(cdbLength);
  std::copy_n(cdb.begin(), cdbLength, w.begin() + 15);
  return w;
}

std::optional<CommandStatus> parseCommandStatus(std::span<const uint8_t> b) {
  // The size is tested first, so the reads at offsets 0, 4, 8 and 12 stay inside the span.
  if (b.size() != kStatusWrapperLength || qv::readLe32(b.data()) != kStatusSignature) return std::nullopt;
  return CommandStatus{qv::readLe32(b.data() + 4), qv::readLe32(b.data() + 8), b[12]};
}

std::vector<uint8_t> inquiryCommand(uint8_t allocationLength) { return {0x12, 0, 0, 0, allocationLength, 0}; }
std::vector<uint8_t> testUnitReadyCommand() { return std::vector<uint8_t>(6, 0); }
std::vector<uint8_t> readCapacityCommand() {
  std::vector<uint8_t> cdb(10);
  cdb[0] = 0x25;
  return cdb;
}

std::vector<uint8_t> read10Command(uint32_t block, uint16_t blocks) {
  std::vector<uint8_t> cdb(10);
  cdb[0] = 0x28;
  // The block number fills bytes 2 to 5 and the count bytes 7 and 8. Block 0x12345 with 8 blocks
  // gives 28 00 00 01 23 45 00 00 08 00.
  put32be(cdb, 2, block);
  cdb[7] = uint8_t(blocks >> 8);
  cdb[8] = uint8_t(blocks);
  return cdb;
}

std::vector<uint8_t> write10Command(uint32_t block, uint16_t blocks) {
  // WRITE(10) has the layout of READ(10); only the operation code differs.
  std::vector<uint8_t> cdb = read10Command(block, blocks);
  cdb[0] = 0x2a;
  return cdb;
}

std::optional<ScsiOutcome> scsiCommand(Connection& c, uint32_t address, BulkOnlyEndpoints endpoints, uint32_t tag,
                                       std::span<const uint8_t> cdb, uint32_t inLength,
                                       std::span<const uint8_t> out, int timeoutMs, NoAnswer* why) {
  // A non-zero inLength decides the direction, and `out` is then not sent.
  const bool in = inLength > 0;
  const uint32_t dataLength = in ? inLength : uint32_t(out.size());
  const auto wrapper = commandBlockWrapper(tag, dataLength, in, cdb);
  // An empty Request in the middle slot stands for a command without data, so the status keeps
  // index 2 either way.
  Request requests[3] = {bulkRequest(address, endpoints.out, wrapper, 0), {},
                         bulkRequest(address, endpoints.in, {}, kStatusWrapperLength)};
  if (dataLength)
    requests[1] = in ? bulkRequest(address, endpoints.in, {}, inLength) : bulkRequest(address, endpoints.out, out, 0);
  // One time budget for all transfers: what the wrapper uses up is gone for the status.
  Deadline deadline(timeoutMs);
  ScsiOutcome outcome;
  TransferResult* results[3] = {&outcome.wrapper, &outcome.data, &outcome.status};
  auto fail = [why](NoAnswer reason) -> std::optional<ScsiOutcome> {
    if (why) *why = reason;
    return std::nullopt;
  };
  // The wrapper and the data phase go out together; the status only once the data phase is over,
  // as a host's own storage driver does it: a device may lose a status request queued behind a
  // data phase still running (the emulated stick of the test appliance does).
  for (int i = 0; i < 2; ++i)
    if (requests[i].message && !submit(c, requests[i])) return fail(NoAnswer::Closed);
  for (int i = 0; i < 3; ++i) {
    if (!requests[i].message) continue;
    if (i == 2 && !submit(c, requests[i])) return fail(NoAnswer::Closed);
    // A transfer that was answered with an error does not end the loop, so the status is still
    // fetched after a failed data phase. Only a missing answer does.
    auto result = collectTransfer(c, requests[i].expected, deadline.remainingMs(), why);
    if (!result) return std::nullopt;
    *results[i] = std::move(*result);
  }
  // Left empty after a failed status transfer, which makes passed() false.
  if (outcome.status.status == 0) outcome.commandStatus = parseCommandStatus(outcome.status.data);
  return outcome;
}

}  // namespace qvusb
