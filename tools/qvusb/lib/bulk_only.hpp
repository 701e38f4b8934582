#pragma once
// SCSI commands to a shared USB mass storage device over Bulk-Only Transport: the command block
// wrapper goes out on the bulk OUT endpoint, the data phase follows on one of the two bulk
// endpoints, the command status wrapper comes back on the bulk IN endpoint. The wrapper and the
// data phase are sent together (the server performs a device's requests in arrival order), the
// status request after the data phase has ended: two round trips per command rather than three.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "device_use.hpp"

namespace qvusb {

struct BulkOnlyEndpoints {
  uint8_t out = 0, in = 0;
};
// The bulk endpoints of the first Bulk-Only interface setting (class 8, protocol 0x50).
std::optional<BulkOnlyEndpoints> bulkOnlyEndpoints(const std::vector<Endpoint>& endpoints);

inline constexpr uint32_t kCommandWrapperLength = 31, kStatusWrapperLength = 13;

// The 31-byte command block wrapper ("USBC"); the CDB is cut to 16 bytes.
std::vector<uint8_t> commandBlockWrapper(uint32_t tag, uint32_t dataLength, bool in, std::span<const uint8_t> cdb,
                                         uint8_t lun = 0);

struct CommandStatus {
  uint32_t tag = 0, residue = 0;
  uint8_t status = 0;  // 0 passed, 1 failed, 2 phase error
};
// The 13-byte command status wrapper ("USBS"), else nullopt.
std::optional<CommandStatus> parseCommandStatus(std::span<const uint8_t> bytes);

// SCSI command descriptor blocks.
std::vector<uint8_t> inquiryCommand(uint8_t allocationLength);
std::vector<uint8_t> testUnitReadyCommand();
std::vector<uint8_t> readCapacityCommand();
std::vector<uint8_t> read10Command(uint32_t block, uint16_t blocks);
std::vector<uint8_t> write10Command(uint32_t block, uint16_t blocks);

struct ScsiOutcome {
  TransferResult wrapper, data, status;  // the three transfers; `data` is empty without a data phase
  std::optional<CommandStatus> commandStatus;  // when the status transfer brought a well-formed wrapper
  bool passed() const {
    return wrapper.status == 0 && data.status == 0 && status.status == 0 && commandStatus &&
           commandStatus->status == 0;
  }
};

// One command: `inLength` bytes in, or `out` sent, or neither. nullopt when a transfer got no
// answer (with *why); transfer failures and failed commands are in the outcome.
std::optional<ScsiOutcome> scsiCommand(Connection& c, uint32_t address, BulkOnlyEndpoints endpoints, uint32_t tag,
                                       std::span<const uint8_t> cdb, uint32_t inLength,
                                       std::span<const uint8_t> out, int timeoutMs, NoAnswer* why = nullptr);

}  // namespace qvusb
