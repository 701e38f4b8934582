#include "net/wire/relay_switch.hpp"

#include "net/wire/payload_writer.hpp"

namespace qv::proto {

MessagePtr encodeRelaySwitch(bool on) {
  auto m = std::make_unique<Message>(MessageType::RelaySwitch, kRelaySwitchPayload);
  PayloadWriter(*m).u8(kRelaySwitchOn, on ? 1 : 0);
  return m;
}

bool readRelaySwitch(PayloadReader& reader) { return reader.u8(kRelaySwitchOn) != 0; }

}  // namespace qv::proto
