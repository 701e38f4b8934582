// Bulk-Only readahead through the vhci bridge, as sequences of what the kernel submits and the
// server answers. The played server fills every IN answer with the number of the request it
// answers, so a kernel URB given another request's data shows.
//
// A sequence is a list of steps, one a line:
//   K cbw SEQ LEN in|out        the kernel submits a command block wrapper on the OUT pipe
//   K in SEQ LEN                a bulk IN URB on the storage IN pipe (0x81)
//   K out SEQ LEN               a bulk OUT URB on the storage OUT pipe (0x02)
//   K irq SEQ                   an interrupt IN URB of the keyboard interface (0x83)
//   K ctl SEQ TYPE REQ VALUE INDEX   a control URB without data
//   K unlink SEQ TARGET
//   T SECONDS                   that much later, unlinks the server has not settled in 10 s are
//                               answered
//   S N RESULT                  the server answers request N (counted from 0 in sending order):
//                               bytes moved, or a negative status ("-32" stalls)
//   R what...                   the requests sent since the last R: "bulk EP LEN", "irq EP",
//                               "ctl", "abort EP"; "R -" for none
//   V what...                   what the kernel read since the last V: "SEQ STATUS ACTUAL[#N]"
//                               (#N: the data is request N's), "unlink SEQ STATUS"; "V -" for none

#include "bulk_only_readahead.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include "net/message.hpp"
#include "played_transfers.hpp"
#include "usb_descriptors.hpp"
#include "vhci_bridge.hpp"
#include "vhci_commands.hpp"

namespace qvusb {
namespace {

using Bytes = std::vector<uint8_t>;
using qv::MessageType;

// Plays the kernel and the server on either side of a VhciBridge, following a script, and compares
// what the bridge sends to each. Sequence::run takes the script line by line and step carries out
// one line: it feeds the bridge or checks what came out. Between them, gather drains both outputs
// of the bridge into texts that stay until an R or V line compares and clears them, so whatever a
// script fails to mention makes it fail at the end. Two smaller tests check the wrapper parser and
// the search for the storage pipes without a bridge.
constexpr uint32_t kAddress = 9, kDevid = 0x00030002;

Bytes descriptors() { return usbdesc::storageAndKeyboard(); }

using vhcicmd::commandBlock;

// `ep` is the number without the direction bit: 1 with `in` set is the pipe 0x81. `length` goes
// into the header as given and is not taken from `out`, so for an OUT URB the caller must make the
// two agree.
Bytes submit(uint32_t seqnum, uint32_t ep, bool in, uint32_t length, const Bytes& out = {},
             std::array<uint8_t, 8> setup = {}) {
  return vhcicmd::submit(kDevid, seqnum, ep, in, length, out, 0, setup);
}

// The unlink has a sequence number of its own besides that of the URB it cancels, and its answer
// carries its own: "K unlink 3 2" is answered by "unlink 3 -104".
Bytes unlink(uint32_t seqnum, uint32_t target) { return vhcicmd::unlink(kDevid, seqnum, target); }

class Sequence {
 public:
  explicit Sequence(bool readahead) : bridge_(kAddress, descriptors(), readahead) {}

  void run(const std::string& script) {
    std::istringstream lines(script);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
      // Blank lines are counted although they are skipped. The scripts open with a line break, so
      // their first step is reported as step 2.
      ++number;
      if (line.find_first_not_of(' ') == std::string::npos) continue;
      SCOPED_TRACE("step " + std::to_string(number) + ": " + line);
      step(line);
      // A fatal assertion leaves only the function it stands in, so run has to stop by itself;
      // later steps would only add misleading failures.
      if (::testing::Test::HasFatalFailure()) return;
    }
    // Collects what the last steps caused, so that leftovers count even when the script ends
    // without an R or V.
    gather();
    EXPECT_TRUE(unchecked_.empty()) << "requests not checked: " << unchecked_;
    EXPECT_TRUE(kernelText_.empty()) << "kernel reads not checked: " << kernelText_;
  }

 private:
  void step(const std::string& line) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "K") {
      std::string what;
      uint32_t seq = 0;
      in >> what >> seq;
      Bytes b;
      if (what == "cbw") {
        uint32_t length = 0;
        std::string dir;
        in >> length >> dir;
        // The URB's sequence number serves as the wrapper's tag too. 31 is the length of the
        // wrapper itself, while `length` is the data it announces.
        b = submit(seq, 2, false, 31, commandBlock(seq, length, dir == "in"));
      } else if (what == "in" || what == "out") {
        uint32_t length = 0;
        in >> length;
        b = submit(seq, what == "in" ? 1 : 2, what == "in", length, what == "in" ? Bytes{} : Bytes(length, 0xee));
      } else if (what == "irq") {
        b = submit(seq, 3, true, 8);
      } else if (what == "ctl") {
        unsigned type = 0, request = 0, value = 0, index = 0;
        in >> std::hex >> type >> request >> value >> index;
        // The numbers are read as hex, and bit 7 of the type gives the direction. Value and index
        // go into the setup packet low byte first: "02 01 0000 0081" becomes 02 01 00 00 81 00
        // followed by a zero length.
        b = submit(seq, 0, type & 0x80, 0, {},
                   {uint8_t(type), uint8_t(request), uint8_t(value), uint8_t(value >> 8), uint8_t(index),
                    uint8_t(index >> 8), 0, 0});
      } else if (what == "unlink") {
        uint32_t target = 0;
        in >> target;
        b = unlink(seq, target);
      } else {
        FAIL() << "unknown kernel step";
      }
      ASSERT_TRUE(bridge_.fromKernel(b)) << bridge_.failure();
    } else if (kind == "S") {
      std::size_t n = 0;
      int32_t result = 0;
      in >> n >> result;
      // Requests get their numbers only when they are gathered, so this must come before the
      // lookup; a script may answer a request that it has not yet checked with R.
      gather();
      ASSERT_LT(n, requests_.size());
      ASSERT_TRUE(requests_[n]) << "request " << n << " was answered already";
      auto answer = answerFor(*requests_[n], n, result);
      // Empties the slot but keeps it, as erasing it would renumber the requests after it.
      requests_[n].reset();
      ASSERT_TRUE(bridge_.fromServer(answer)) << "the bridge did not take the answer";
    } else if (kind == "T") {
      int seconds = 0;
      in >> seconds;
      // Passes a time in the future instead of sleeping. With "T 11" an unlink sent just before is
      // older than the 10 seconds allowed and gets answered.
      bridge_.expire(VhciBridge::Clock::now() + std::chrono::seconds(seconds), std::chrono::seconds(10));
    } else if (kind == "R") {
      gather();
      std::string expected;
      std::getline(in, expected);
      // Compares everything gathered since the last R, in order, so an extra or swapped request
      // fails as well as a missing one.
      EXPECT_EQ(unchecked_, trim(expected) == "-" ? "" : trim(expected));
      unchecked_.clear();
    } else if (kind == "V") {
      gather();
      std::string expected;
      std::getline(in, expected);
      EXPECT_EQ(kernelText_, trim(expected) == "-" ? "" : trim(expected));
      kernelText_.clear();
    } else {
      FAIL() << "unknown step";
    }
  }

  static std::string trim(std::string s) {
    // A text of blanks only is emptied here, as npos erases to the end; on the next line npos + 1
    // is 0, which is harmless on an empty string.
    s.erase(0, s.find_first_not_of(' '));
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
  }

  void append(std::string& text, const std::string& item) { text += (text.empty() ? "" : ", ") + item; }

  // New requests into requests_ and their text; the kernel's reads into kernelText_.
  void gather() {
    for (auto& r : bridge_.takeRequests()) {
      char text[32];
      if (r->is(MessageType::BulkTransfer)) {
        const auto bulk = played::bulkRequest(*r);
        // Interrupt transfers travel in the same message type as bulk ones and are told apart by
        // this field only.
        if (bulk.typeOrStream == kUrbInterrupt)
          std::snprintf(text, sizeof text, "irq %02x", bulk.endpoint);
        else
          std::snprintf(text, sizeof text, "bulk %02x %u", bulk.endpoint, bulk.length);
      } else if (r->is(MessageType::AbortEndpoint)) {
        qv::PayloadReader reader(*r);
        std::snprintf(text, sizeof text, "abort %02x", qv::proto::readOperationEndpoint(reader));
      } else if (r->is(MessageType::ControlTransfer)) {
        std::snprintf(text, sizeof text, "ctl");
      } else {
        std::snprintf(text, sizeof text, "type %u", r->type());
      }
      append(unchecked_, text);
      // Appended in sending order, which makes the index the N of the S lines and of #N. Aborts
      // and control requests take a number too.
      requests_.push_back(std::move(r));
    }
    // Each output comes in three pieces, to be written one after another. Joining them all gives
    // the byte stream as the kernel would read it.
    Bytes all;
    for (auto& o : bridge_.takeKernelOutput()) {
      all.insert(all.end(), o.head.begin(), o.head.end());
      all.insert(all.end(), o.data.begin(), o.data.end());
      all.insert(all.end(), o.tail.begin(), o.tail.end());
    }
    for (std::size_t at = 0; at + kVhciHeaderLength <= all.size();) {
      const VhciHeader h = parseVhciHeader(std::span<const uint8_t, kVhciHeaderLength>(&all[at], kVhciHeaderLength));
      at += kVhciHeaderLength;
      std::string item;
      if (h.command == kVhciRetUnlink) {
        // In an answer this header field holds the status. The cast brings back the sign:
        // 0xffffff98 is -104.
        item = "unlink " + std::to_string(h.seqnum) + " " + std::to_string(int32_t(h.transferFlags));
      } else {
        item = std::to_string(h.seqnum) + " " + std::to_string(int32_t(h.transferFlags)) + " " +
               std::to_string(h.bufferLength);
        // Only IN answers are followed by data. An OUT answer reports its length as well, such as
        // 31 for a wrapper, and skipping that many bytes would lose the start of the next header.
        if (h.direction == kVhciDirIn && h.bufferLength) {
          ASSERT_LE(at + h.bufferLength, all.size());
          const uint8_t fill = all[at];
          // One odd byte means that data of two requests was mixed, which looking at the first
          // byte alone would miss.
          for (uint32_t i = 0; i < h.bufferLength; ++i) ASSERT_EQ(all[at + i], fill) << "mixed data";
          item += "#" + std::to_string(fill);
          at += h.bufferLength;
        }
      }
      append(kernelText_, item);
    }
  }

  // Builds the answer that fits the kind of request. An abort ignores `result` and a control
  // answer uses it only when negative. A bulk answer to "S 1 512" carries 512 bytes of value 1,
  // which the kernel side then reports as #1; a negative result is clamped to no data, as it would
  // otherwise become a huge size.
  static qv::MessagePtr answerFor(const qv::Message& r, std::size_t n, int32_t result) {
    if (r.is(MessageType::AbortEndpoint)) return played::abortAnswer(r);
    if (r.is(MessageType::ControlTransfer)) return played::controlAnswer(r, result < 0 ? result : 0, 0);
    return played::bulkAnswer(r, result, Bytes(std::size_t(std::max(result, 0)), uint8_t(n)));
  }

  VhciBridge bridge_;
  // Indexed by request number; a null entry is a request already answered.
  std::vector<qv::MessagePtr> requests_;
  std::string unchecked_, kernelText_;
};

TEST(BulkOnlyReadahead, ReadsTheCommandBlockWrapper) {
  Bytes wrong = commandBlock(5, 512, true);
  // Turns the signature "USBC" into "USBD" and leaves length and fields intact, so only the
  // signature can be the reason for refusal.
  wrong[3] = 'D';
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<CommandBlock> expected;
  } cases[] = {
      {"a READ", commandBlock(5, 512, true), CommandBlock{5, 512, true}},
      {"a WRITE", commandBlock(6, 4096, false), CommandBlock{6, 4096, false}},
      {"another signature", wrong, std::nullopt},
      {"one byte short", [] { Bytes b = commandBlock(5, 512, true); b.pop_back(); return b; }(), std::nullopt},
      {"the 32-byte wrapper some devices take", [] { Bytes b = commandBlock(5, 512, true); b.push_back(0); return b; }(),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseCommandBlock(c.bytes);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    EXPECT_EQ(got->tag, c.expected->tag);
    EXPECT_EQ(got->dataLength, c.expected->dataLength);
    EXPECT_EQ(got->in, c.expected->in);
  }
}

TEST(BulkOnlyReadahead, FindsTheStorageInterfaceOfTheActiveSetting) {
  EndpointMap map(descriptors());
  EXPECT_EQ(map.bulkOnlyPipes(), (BulkOnlyPipes{0, 0x02, 0x81}));
  // Configuration 0 is the unconfigured state, in which no interface is active and so no pipes are
  // found.
  map.setConfiguration(0);
  EXPECT_EQ(map.bulkOnlyPipes(), std::nullopt);
  Bytes vendor = descriptors();
  // 18 bytes of device descriptor and 9 of configuration descriptor come first; byte 5 of the
  // interface descriptor after them is its class.
  vendor[18 + 9 + 5] = 0xff;  // interface 0 becomes vendor-specific
  EXPECT_EQ(EndpointMap(vendor).bulkOnlyPipes(), std::nullopt);
}

struct SequenceCase {
  const char* name;
  bool readahead;
  const char* script;
};

class ReadaheadSequence : public ::testing::TestWithParam<SequenceCase> {};

// Each case gets a new bridge, so its request numbers start again at 0 and no prediction carries
// over from another case.
TEST_P(ReadaheadSequence, KernelSeesWhatTheDeviceDidForEachOfItsUrbs) {
  Sequence s(GetParam().readahead);
  s.run(GetParam().script);
}

// In the first case the wrapper goes out as request 0 and, at once, a predicted read of 512 bytes
// as request 1. When its data arrives, the 13-byte status is requested as request 2. The kernel's
// own URBs 2 and 3 are then served with #1 and #2, and "R -" shows that they cause no further
// request. Where a prediction does not fit, the abort takes a number as well: with another length
// the abort is request 2 and the kernel's own read request 3, hence #3.
const SequenceCase kSequences[] = {
    {"read: the data and the status come from the predictions", true, R"(
K cbw 1 512 in
R bulk 02 31, bulk 81 512
S 0 31
V 1 0 31
S 1 512
R bulk 81 13
K in 2 512
V 2 0 512#1
K in 3 13
R -
V -
S 2 13
V 3 0 13#2
R -
)"},
    {"read: the data is answered while the kernel's URB waits for it", true, R"(
K cbw 1 512 in
S 0 31
K in 2 512
R bulk 02 31, bulk 81 512
V 1 0 31
S 1 512
R bulk 81 13
V 2 0 512#1
S 2 13
K in 3 13
V 3 0 13#2
)"},
    {"no data phase: the status is asked for with the command", true, R"(
K cbw 1 0 in
R bulk 02 31, bulk 81 13
S 1 13
S 0 31
V 1 0 31
K in 2 13
V 2 0 13#1
)"},
    {"a write is not predicted", true, R"(
K cbw 1 4096 out
R bulk 02 31
S 0 31
K out 2 4096
R bulk 02 4096
S 1 4096
K in 3 13
R bulk 81 13
S 2 13
V 1 0 31, 2 0 4096, 3 0 13#2
)"},
    {"a short data phase, then the status", true, R"(
K cbw 1 4096 in
S 0 31
S 1 1000
R bulk 02 31, bulk 81 4096, bulk 81 13
K in 2 4096
V 1 0 31, 2 0 1000#1
S 2 13
K in 3 13
V 3 0 13#2
)"},
    {"a stalled data phase: the kernel clears the halt and asks for the status itself", true, R"(
K cbw 1 4096 in
S 0 31
S 1 -32
R bulk 02 31, bulk 81 4096
K in 2 4096
V 1 0 31, 2 -32 0
K ctl 3 02 01 0000 0081
R ctl
S 2 0
K in 4 13
R bulk 81 13
S 3 13
V 3 0 0, 4 0 13#3
)"},
    {"another length: the prediction still at the server is aborted before the kernel's URB", true, R"(
K cbw 1 4096 in
S 0 31
K in 2 2048
R bulk 02 31, bulk 81 4096, abort 81, bulk 81 2048
S 1 4096
S 2 0
S 3 2048
V 1 0 31, 2 0 2048#3
)"},
    {"another length after the data came: its answer is dropped, nothing is aborted", true, R"(
K cbw 1 4096 in
S 0 31
S 1 4096
K in 2 2048
R bulk 02 31, bulk 81 4096, bulk 81 13, abort 81, bulk 81 2048
S 2 13
S 3 0
S 4 2048
V 1 0 31, 2 0 2048#4
)"},
    {"an unlink of the URB that waits for a prediction", true, R"(
K cbw 1 4096 in
S 0 31
K in 2 4096
K unlink 3 2
R bulk 02 31, bulk 81 4096, abort 81
S 2 0
S 1 -104
V 1 0 31, unlink 3 -104
K ctl 4 21 ff 0000 0000
R ctl
)"},
    {"an unlink the server never settles: the next command is predicted again", true, R"(
K cbw 1 4096 in
S 0 31
K in 2 4096
K unlink 3 2
T 11
R bulk 02 31, bulk 81 4096, abort 81
V 1 0 31, unlink 3 -104
K cbw 4 0 in
R bulk 02 31, bulk 81 13
S 1 4096
V -
)"},
    {"an unlink of the command block wrapper aborts both pipes", true, R"(
K cbw 1 0 in
K unlink 2 1
R bulk 02 31, bulk 81 13, abort 02, abort 81
S 1 -104
S 0 -104
S 2 0
S 3 0
V unlink 2 -104
)"},
    {"a Bulk-Only reset ends the prediction first", true, R"(
K cbw 1 0 in
S 0 31
K ctl 2 21 ff 0000 0000
R bulk 02 31, bulk 81 13, abort 81, ctl
S 1 -104
S 3 0
K in 3 13
R bulk 81 13
V 1 0 31, 2 0 0
)"},
    {"a command block wrapper that fails ends the prediction", true, R"(
K cbw 1 512 in
S 0 -32
R bulk 02 31, bulk 81 512, abort 81
V 1 -32 0
S 1 -104
S 2 0
V -
)"},
    {"the keyboard's URBs pass without touching the prediction", true, R"(
K cbw 1 512 in
K irq 2
R bulk 02 31, bulk 81 512, irq 83
S 2 8
S 0 31
S 1 512
K in 3 512
R bulk 81 13
V 2 0 8#2, 1 0 31, 3 0 512#1
)"},
    {"a new command while the status was not taken drops the old answer", true, R"(
K cbw 1 0 in
S 0 31
S 1 13
K cbw 2 0 in
R bulk 02 31, bulk 81 13, bulk 02 31, bulk 81 13
S 2 31
K in 3 13
V 1 0 31, 2 0 31
S 3 13
V 3 0 13#3
)"},
    {"without readahead only the kernel's URBs go out", false, R"(
K cbw 1 512 in
R bulk 02 31
S 0 31
K in 2 512
R bulk 81 512
S 1 512
K in 3 13
R bulk 81 13
S 2 13
V 1 0 31, 2 0 512#1, 3 0 13#2
)"},
};

INSTANTIATE_TEST_SUITE_P(Sequences, ReadaheadSequence, ::testing::ValuesIn(kSequences),
                         [](const ::testing::TestParamInfo<SequenceCase>& info) {
                           std::string name;
                           // Test names may hold only letters, digits and underscores, so
                           // everything else is replaced. The cast is needed because isalnum is
                           // undefined for negative char values.
                           for (const char* c = info.param.name; *c; ++c)
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           // The index keeps names distinct even if two agree in their first 40
                           // characters. The first case becomes
                           // "0_read__the_data_and_the_status_come_from_".
                           return std::to_string(info.index) + "_" + name.substr(0, 40);
                         });

}  // namespace
}  // namespace qvusb
