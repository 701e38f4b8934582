// Every request a holder can send about a shared device, with payloads of any length and content:
// transfers, device control, streams, direct control, port status and power, queries and
// forwarding. A fixture host with one device (address 11) on the scripted usbfs is bound to a real
// registered connection; after each request the fake kernel completes whatever URBs the relay
// submitted, with statuses and lengths taken from the input, and the device is drained, so every
// transfer is answered before the next input. Each request is copied into an exact-size block, so
// a read past its payload shows up at once under AddressSanitizer.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "../tests/unit/fake_usbfs.hpp"
#include "../tests/unit/sysfs_fixture.hpp"
#include "config/config_store.hpp"
#include "net/connection.hpp"
#include "sink_transport.hpp"
#include "net/dispatch.hpp"
#include "runtime/logging.hpp"
#include "runtime/server_state.hpp"
#include "sharing/binding.hpp"
#include "sharing/device_control.hpp"
#include "sharing/device_engine.hpp"
#include "sharing/lifecycle.hpp"
#include "sharing/urb_relay.hpp"
#include "sharing/usb_hooks.hpp"
#include "usb/device_list.hpp"
#include "usb/enumeration.hpp"
#include "usb/urb_limits.hpp"

namespace {

using qv::MessageType;

constexpr std::uint32_t kAddress = 11;
constexpr MessageType kRequests[] = {
    MessageType::ControlTransfer, MessageType::BulkTransfer,    MessageType::StreamTransfer,
    MessageType::IsoTransfer,     MessageType::IsoPackedTransfer, MessageType::ResetDevice,
    MessageType::ClearHalt,       MessageType::ResetEndpoint,   MessageType::AbortEndpoint,
    MessageType::ResetPipe,       MessageType::ResetAndRestore, MessageType::AllocStreams,
    MessageType::FreeStreams,     MessageType::DirectControl,   MessageType::PortStatusRequest,
    MessageType::PortPower,       MessageType::TimeBound,       MessageType::TimeIdle,
    MessageType::CapableClientsRequest, MessageType::ForwardByUuid, MessageType::ForwardById,
};
// Requests stay small: a fuzz input never needs megabyte transfers to reach a branch.
constexpr std::uint32_t kMaxLength = 4096;

qvtest::SysfsFixture* host = nullptr;
qvtest::FakeUsbfs* kernel = nullptr;
std::uint16_t holder = 0;
std::string node;

// Reads input bytes; zeros once the input is used up.
struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::uint8_t u8() {
    if (!size) return 0;
    --size;
    return *data++;
  }
  std::uint16_t u16() { return std::uint16_t(u8() | u8() << 8); }
};

// Plays the kernel until the device has nothing queued and nothing in flight.
void drain(Input& in) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    for (usbdevfs_urb* urb : kernel->pendingUrbs(node)) {
      static const int statuses[] = {0, 0, 0, -EPIPE, -EREMOTEIO, -ECONNRESET, -EPROTO, -ENODEV};
      const int status = statuses[in.u8() % std::size(statuses)];
      const int actual = urb->buffer_length ? int(in.u16() % (urb->buffer_length + 1)) : 0;
      kernel->completeUrb(urb, status, actual);
    }
    bool idle = false;
    qv::withEngine(kAddress, [&](qv::DeviceEngine& e) { idle = e.opQueue.empty(); });
    if (idle && qv::deviceUrbsInFlight(kAddress) == 0 && kernel->pendingUrbs(node).empty()) return;
    if (std::chrono::steady_clock::now() > deadline) return;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qv::setLogStream(fopen("/dev/null", "w"), true);
  qv::setServerSerial("qz00000000c0ffee42");
  // Never destroyed: device and connection threads use them until the process ends.
  host = new qvtest::SysfsFixture;
  kernel = new qvtest::FakeUsbfs;
  host->addRootHub(1);
  kernel->addDevice(qvtest::SysfsFixture::nodePath(1, 1), {});
  qvtest::FixtureDevice d;
  d.devicesPath = "pci0000:00/0000:00:04.0/usb1/1-1";
  host->addDevice(d);
  node = qvtest::SysfsFixture::nodePath(1, 2);
  qvtest::FakeUsbDevice fake;
  fake.deviceDescriptor = qvtest::SysfsFixture::makeDescriptors(0x0200, 0, d.vendorId, d.productId, 0xff, 0, 0);
  fake.deviceDescriptor.resize(18);
  kernel->addDevice(node, fake);

  qv::config().set("PingInterval", "3600");
  qv::startupSettings().pingTimeout = 1 << 30;
  qv::startupSettings().controlTimeout = 1;
  qv::setBusyRetryDelay(std::chrono::milliseconds(1));
  qv::setNonResponsiveWait(std::chrono::milliseconds(50));
  qv::installSharingHooks();
  qv::registerHandlers();
  qv::createConnectionList();
  qv::startDeviceManager();
  qv::startCompletionWorker();
  qv::addDevice(host->uevent(d.devicesPath), "/sys/bus/usb/devices/1-1", false);
  if (!qv::deviceRegistered(kAddress)) abort();

  sockaddr_storage peer{};
  auto* in4 = reinterpret_cast<sockaddr_in*>(&peer);
  in4->sin_family = AF_INET;
  in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  qv::addConnection(std::make_unique<qvfuzz::SinkTransport>(), peer);
  holder = qv::connectionIds().back();
  auto binding = std::make_unique<qv::Binding>();
  binding->bindingId = 1;
  binding->connectionId = holder;
  binding->deviceAddress = kAddress;
  qv::bindingList().append(std::move(binding));
  return 0;
}

// Input: requests, each a type selector, an address selector, a 16-bit payload length and the
// payload; then what the kernel answers.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  for (int count = 0; count < 8 && in.size >= 4; ++count) {
    const MessageType type = kRequests[in.u8() % std::size(kRequests)];
    const std::uint8_t where = in.u8();
    const std::uint32_t length = std::min<std::uint32_t>(in.u16(), std::min<std::size_t>(in.size, kMaxLength));
    qv::MessagePtr m = std::make_unique<qv::Message>(type, length);
    // Mostly the bound device; sometimes one that does not exist.
    m->setAddress(where < 240 ? kAddress : where);
    std::memcpy(m->payload(), in.data, length);
    in.data += length;
    in.size -= length;
    if (qv::MessageHandler handler = qv::handlerFor(qv::wire(type))) handler(holder, m);
    drain(in);
  }
  return 0;
}
