#pragma once
// The translation between the local kernel's virtual host controller (vhci_hcd) and a qvusbd
// session: bytes from the kernel's end of the socket go in, protocol requests come out; answers
// from the server go in, bytes for the kernel come out. No sockets, files, clocks or threads here:
// `qvusb attach` owns the glue, and tests and the fuzzer drive this directly.
//
// The kernel speaks 48-byte big-endian headers (CMD_SUBMIT, CMD_UNLINK) followed by OUT data and,
// for isochronous URBs, 16-byte packet descriptors. Each CMD_SUBMIT becomes one request: control
// (13) on endpoint 0, bulk or interrupt (18), or isochronous with a packed answer (77), the type
// taken from the endpoint descriptors of the active configuration and alternate settings. Every
// submit is sent at once, so the kernel keeps as many URBs in flight as it likes; answers may come
// back in any order and are matched by their tag. With readahead on, a Bulk-Only command block
// wrapper also makes the requests bulk_only_readahead.hpp predicts, and a kernel URB that matches
// a prediction takes its answer (at once when it has come) instead of a request of its own.
//
// The kernel must never see an answer for a seqnum it no longer waits for (vhci then drops the
// connection), and every CMD_UNLINK must be answered (usb_kill_urb waits for it):
//   - unlink of a seqnum not in flight (unknown, or already answered): RET_UNLINK 0 at once;
//   - unlink of a URB in flight: abort endpoint (30) to the server, then, when the URB's answer
//     comes, RET_UNLINK -ECONNRESET alone if it was cancelled (a cancel status, or success with
//     nothing moved), else its RET_SUBMIT and RET_UNLINK 0;
//   - an unlink still unanswered after the grace time given to expire() is answered
//     -ECONNRESET, and the URB's late answer is dropped.
// Input the kernel never sends (an unknown command, a seqnum in flight twice, lengths out of
// bounds) fails the bridge for good: it makes no more requests and the caller detaches the port.
//
// Cost: one copy of OUT data into its request, none of bulk and control IN data (the kernel's
// output points into the answer), one packing copy for isochronous IN.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "bulk_only_readahead.hpp"
#include "device_use.hpp"
#include "net/message.hpp"

namespace qvusb {

// --- the kernel's wire format --------------------------------------------------------------------

inline constexpr std::size_t kVhciHeaderLength = 48, kVhciIsoDescriptorLength = 16;
inline constexpr uint32_t kVhciCmdSubmit = 1, kVhciCmdUnlink = 2, kVhciRetSubmit = 3, kVhciRetUnlink = 4;
inline constexpr uint32_t kVhciDirOut = 0, kVhciDirIn = 1;
// URB transfer flags the bridge reads.
inline constexpr uint32_t kUrbShortNotOk = 0x1;
// Bounds the kernel never exceeds; anything beyond is a broken stream.
inline constexpr uint32_t kVhciMaxTransfer = 32u << 20, kVhciMaxPackets = 1024;

// One header. Which fields mean what depends on the command (the names are CMD_SUBMIT's; the
// RET_SUBMIT meanings are in brackets).
struct VhciHeader {
  uint32_t command = 0, seqnum = 0, devid = 0, direction = 0, ep = 0;
  uint32_t transferFlags = 0;  // [status]; CMD_UNLINK: the seqnum to unlink; RET_UNLINK: status
  uint32_t bufferLength = 0;   // [actual length]
  uint32_t startFrame = 0;
  uint32_t numberOfPackets = 0;
  uint32_t interval = 0;       // [error count]
  std::array<uint8_t, 8> setup{};
};

VhciHeader parseVhciHeader(std::span<const uint8_t, kVhciHeaderLength> bytes);
std::array<uint8_t, kVhciHeaderLength> encodeVhciHeader(const VhciHeader& h);

struct VhciIsoPacket {
  uint32_t offset = 0, length = 0, actual = 0;
  int32_t status = 0;
};

// --- endpoint types ------------------------------------------------------------------------------

// The transfer type of each endpoint under the device's current configuration and alternate
// settings, kept current by successful SET_CONFIGURATION and SET_INTERFACE requests.
class EndpointMap {
 public:
  // Every configuration of a descriptor block (device descriptor first, as the bind answer has
  // it). Until a configuration is chosen the first one counts, with alternate setting 0 everywhere.
  explicit EndpointMap(std::span<const uint8_t> descriptors);

  // kTransferBulk, kTransferInterrupt or kTransferIsochronous for an endpoint address (bit 7 IN)
  // of the active setting; nullopt when the descriptors do not show it there.
  std::optional<uint8_t> typeOf(uint8_t endpointAddress) const;
  // False (and nothing changes) for a configuration the descriptors do not have; 0 unconfigures.
  bool setConfiguration(uint8_t value);
  // False (and nothing changes) for an interface or setting the active configuration lacks.
  bool setInterface(uint8_t interfaceNumber, uint8_t alternateSetting);
  uint8_t configuration() const { return active_; }
  // The bulk pipes of the first Bulk-Only storage interface of the active settings.
  std::optional<BulkOnlyPipes> bulkOnlyPipes() const;

 private:
  struct Setting {
    uint8_t interfaceNumber = 0, alternateSetting = 0;
    uint8_t interfaceClass = 0, interfaceSubClass = 0, interfaceProtocol = 0;
    std::vector<std::pair<uint8_t, uint8_t>> endpoints;  // address, transfer type
  };
  struct Configuration {
    uint8_t value = 0;
    std::vector<Setting> settings;
  };
  const Configuration* find(uint8_t value) const;

  std::vector<Configuration> configurations_;
  uint8_t active_ = 0;
  std::map<uint8_t, uint8_t> alternate_;  // interface number -> selected setting
};

// --- the bridge ----------------------------------------------------------------------------------

// Bytes for the kernel: `head`, then `data` (which `owner` keeps alive), then `tail`.
struct KernelOutput {
  std::vector<uint8_t> head;
  std::span<const uint8_t> data;
  std::vector<uint8_t> tail;
  qv::MessagePtr owner;
  std::size_t size() const { return head.size() + data.size() + tail.size(); }
};

class VhciBridge {
 public:
  using Clock = std::chrono::steady_clock;

  // `address` is the server's device address, `descriptors` its bind answer's block; `readahead`
  // turns on the Bulk-Only readahead (bulk_only_readahead.hpp) for a storage interface.
  VhciBridge(uint32_t address, std::span<const uint8_t> descriptors, bool readahead = false);

  // Bytes read from the kernel, in any chunking. False once the stream is broken (see failure()).
  bool fromKernel(std::span<const uint8_t> bytes, Clock::time_point now = Clock::now());
  // A message from the server. True when it answered one of this bridge's requests (it is then
  // consumed); false leaves it to the caller (notices, pings, anything else).
  bool fromServer(qv::MessagePtr& message);
  // Answers unlinks the server has not settled within `grace` of their arrival.
  void expire(Clock::time_point now, Clock::duration grace);

  // What to send, oldest first; each call hands over everything gathered so far.
  std::vector<qv::MessagePtr> takeRequests();
  std::deque<KernelOutput> takeKernelOutput();

  bool failed() const { return !failure_.empty(); }
  const std::string& failure() const { return failure_; }
  std::size_t inFlight() const { return pending_.size(); }
  uint8_t configuration() const { return endpoints_.configuration(); }

 private:
  struct Pending {
    VhciHeader submit;
    Expected expected;
    bool control = false;
    ControlSetup setup;
    std::vector<VhciIsoPacket> packets;  // isochronous: the kernel's descriptors
    std::optional<uint32_t> unlinkSeqnum;
    Clock::time_point unlinkedAt{};
    std::optional<uint64_t> prediction;  // the readahead request this URB took
    bool command = false;                // a command block wrapper readahead predicted from
  };
  using Tag = std::array<uint8_t, 20>;
  // A readahead request no URB has taken yet, and its answer once it came.
  struct Predicted {
    uint64_t id = 0;
    uint8_t endpoint = 0;
    Expected expected;
    std::optional<TransferResult> result;
    bool answered = false;
  };

  bool fail(std::string why);
  bool takeSubmit(const VhciHeader& h, std::span<const uint8_t> body, Clock::time_point now);
  void takeUnlink(const VhciHeader& h, Clock::time_point now);
  void send(Request request, Pending pending);
  void answer(Pending& p, std::optional<TransferResult> result);
  void retSubmit(const Pending& p, int32_t status, uint32_t actual, std::span<const uint8_t> data,
                 qv::MessagePtr owner, uint32_t errorCount = 0, uint32_t startFrame = 0,
                 std::vector<uint8_t> tail = {});
  void retUnlink(const VhciHeader& unlink, uint32_t seqnum, int32_t status);
  // Carries out readahead's steps; `urb` is the URB they were decided for (nullptr: none), which
  // is answered from its prediction when they say so. True when that URB needs no request.
  bool follow(const BulkOnlyReadahead::Steps& steps, const Pending* urb);
  bool inPipeBusy(uint8_t endpoint) const;

  uint32_t address_;
  EndpointMap endpoints_;
  std::vector<uint8_t> input_;
  std::size_t inputStart_ = 0;
  std::map<Tag, Pending> pending_;
  std::map<uint32_t, Tag> bySeqnum_;
  std::set<Tag> aborts_;   // abort requests, whose answers are dropped
  std::set<Tag> dropped_;  // requests whose unlink was answered without them
  BulkOnlyReadahead readahead_;
  std::map<uint64_t, Tag> predictionTags_;
  std::map<Tag, Predicted> predicted_;
  std::vector<qv::MessagePtr> requests_;
  std::deque<KernelOutput> output_;
  std::string failure_;
};

// A server status as the local kernel's errno: negative errno values pass, anything else that is
// negative becomes -EPROTO.
int32_t kernelStatus(int32_t serverStatus);

}  // namespace qvusb
