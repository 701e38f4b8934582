// Everything a client can put on the stream: frames (plain or LZ4) decoded by the same codec as
// the receive loop, and every resulting message handed to the handler registered for its type, on
// a real registered connection. Each message is copied into an exact-size block, so a handler that
// reads past its payload shows up at once under AddressSanitizer.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "config/config_store.hpp"
#include "net/connection.hpp"
#include "sink_transport.hpp"
#include "net/dispatch.hpp"
#include "net/framing.hpp"
#include "runtime/logging.hpp"
#include "runtime/server_state.hpp"
#include "sharing/lifecycle.hpp"
#include "sharing/usb_hooks.hpp"
#include "usb/sysfs.hpp"

namespace {

std::uint16_t connectionId = 0;

// Limits that keep one input cheap: a fuzz input never needs megabyte messages to reach a branch.
constexpr std::uint32_t kMaxFuzzMessage = 1 << 16;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qv::setLogStream(fopen("/dev/null", "w"), true);
  qv::setServerSerial("qz00000000c0ffee42");
  // Requests that rescan, claim ports or switch autoprobe reach an empty tree, never this
  // machine's own buses.
  char root[] = "/tmp/qvfuzz-root-XXXXXX";
  if (!mkdtemp(root)) abort();
  // Connections still get their uuids from the kernel's generator.
  const std::string random = std::string(root) + "/proc/sys/kernel/random";
  std::filesystem::create_directories(random);
  std::filesystem::create_symlink("/proc/sys/kernel/random/uuid", random + "/uuid");
  qv::setHostRoot(root);
  qv::installSharingHooks();
  qv::registerHandlers();
  qv::createConnectionList();
  qv::startDeviceManager();
  sockaddr_storage peer{};
  auto* in = reinterpret_cast<sockaddr_in*>(&peer);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  qv::config().set("PingInterval", "3600");
  qv::startupSettings().pingTimeout = 1 << 30;
  qv::addConnection(std::make_unique<qvfuzz::SinkTransport>(), peer);
  connectionId = qv::connectionIds().back();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Settings that handlers may change start from the same state for every input.
  qv::config().clear();
  qv::config().set("PingInterval", "3600");
  qv::GrowBuffer block;
  while (size >= qv::kPrefixLength) {
    const qv::FramePrefix prefix = qv::decodePrefix(data);
    data += qv::kPrefixLength;
    size -= qv::kPrefixLength;
    if (qv::prefixTooBig(prefix) || prefix.messageLength == 0 || prefix.messageLength > kMaxFuzzMessage) break;
    const std::uint32_t bodyLength = prefix.compressedLength ? prefix.compressedLength : prefix.messageLength;
    if (bodyLength > size) break;
    qv::MessagePtr m = qv::Message::forReceive(prefix.messageLength);
    if (prefix.compressedLength) {
      std::memcpy(block.reserve(bodyLength), data, bodyLength);
      if (!qv::decompressMessage(block.data(), bodyLength, m->data(), prefix.messageLength)) break;
    } else {
      std::memcpy(m->data(), data, bodyLength);
    }
    data += bodyLength;
    size -= bodyLength;
    if (!m->wellFormed()) break;
    if (qv::MessageHandler handler = qv::handlerFor(m->type())) handler(connectionId, m);
  }
  // Replies pile up in the outgoing queue only as fast as the sink swallows them.
  return 0;
}
