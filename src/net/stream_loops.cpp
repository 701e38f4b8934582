// A connection's transmit and receive loops: one thread writes frames to the transport, one reads
// them. Small messages go as they are; larger ones are offered to LZ4, and the compression and
// receive buffers are reused for the life of the loop, so a message costs one allocation.
#include "net/stream_loops.hpp"

#include <cerrno>
#include <cstring>

#include "config/config_store.hpp"
#include "net/connection.hpp"
#include "net/framing.hpp"
#include "runtime/logging.hpp"
#include "runtime/server_state.hpp"

namespace qv {
namespace {

// The connection's transport, unless the connection is gone or closing. The transport lives as
// long as the record, which is freed only after this connection's loops have been joined.
Transport* liveTransport(std::uint16_t id) {
  Transport* t = nullptr;
  withConnection(id, [&](Connection& c) { t = c.transport.get(); });
  return t;
}

bool isClosing(std::uint16_t id) {
  bool closing = true;
  withAnyConnection(id, [&](Connection& c) { closing = c.closing; });
  return closing;
}

bool flagSet(std::uint16_t id, std::atomic<bool> Connection::*flag) {
  bool set = false;
  withAnyConnection(id, [&](Connection& c) { set = c.*flag; });
  return set;
}

void setFlag(std::uint16_t id, std::atomic<bool> Connection::*flag) {
  withAnyConnection(id, [&](Connection& c) { c.*flag = true; });
}

// Writes all `length` bytes; the last write's result (> 0), or the failing result (<= 0).
ssize_t writeAll(Transport& t, const std::uint8_t* data, std::size_t length, bool more) {
  ssize_t last = 0;
  while (length > 0) {
    last = t.write(data, length, more);
    if (last == -EAGAIN || last == -EINTR) continue;
    if (last <= 0) return last;
    data += last;
    length -= std::size_t(last);
  }
  return last;
}

std::size_t queuedCount(std::uint16_t id) {
  std::size_t n = 0;
  withAnyConnection(id, [&](Connection& c) { n = c.outgoing.count(); });
  return n;
}

// Pops the next outgoing message; null for the stop marker or a vanished connection.
MessagePtr nextOutgoing(std::uint16_t id) {
  LockedList<MessagePtr>* queue = nullptr;
  if (!withConnection(id, [&](Connection& c) { queue = &c.outgoing; })) return nullptr;
  // Waits without the registry lock; the queue lives as long as the record (see above).
  return queue->pop();
}

}  // namespace

ssize_t readExact(std::uint16_t id, void* buffer, std::size_t length) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  ssize_t last = 0;
  while (length > 0) {
    Transport* t = liveTransport(id);
    if (!t) return 0;
    last = t->read(out, length);
    if (last == -EAGAIN || last == -EINTR) continue;
    if (last <= 0) return last;
    out += last;
    length -= std::size_t(last);
  }
  return last;
}

void sendLoop(std::uint16_t id) {
  const int limit = config().getInt("CompressionLimit", kDefaultCompressionLimit);
  const bool trace = startupSettings().traceMsgs;
  GrowBuffer compressed;
  for (;;) {
    MessagePtr m = nextOutgoing(id);
    if (!m) break;
    Transport* t = liveTransport(id);
    if (!t) break;

    const std::uint64_t length = std::uint64_t(m->payloadLength()) + kHeaderLength;
    if (length > kMaxMessageLength || length != m->size()) {
      logError("Error processing message (type %u). It is too big (%u bytes) to transmit", m->type(),
               unsigned(length));
      break;
    }
    if (trace) logAt(7, "tx:t=%d,a=%u,s=%u", m->type(), m->address(), m->payloadLength());

    FramePrefix prefix{0, std::uint32_t(length)};
    if (limit >= 0 && length > std::uint64_t(limit))
      prefix.compressedLength = compressMessage(m->data(), prefix.messageLength, compressed);
    std::uint8_t head[kPrefixLength];
    encodePrefix(head, prefix);

    ssize_t r = writeAll(*t, head, sizeof(head), true);
    if (r > 0) {
      const bool more = queuedCount(id) != 0;
      r = prefix.compressedLength ? writeAll(*t, compressed.data(), prefix.compressedLength, more)
                                  : writeAll(*t, m->data(), prefix.messageLength, more);
    }
    if (r <= 0) {
      if (!isClosing(id) && r == 0 && !flagSet(id, &Connection::rxEnded))
        logInfo("Connection %d remotely disconnected gracefully (tx)", id);
      break;
    }
  }
  setFlag(id, &Connection::txEnded);
}

void receiveLoop(std::uint16_t id) {
  const bool trace = startupSettings().traceMsgs;
  GrowBuffer input;
  for (;;) {
    if (!liveTransport(id)) break;
    std::uint8_t head[kPrefixLength];
    ssize_t r = readExact(id, head, sizeof(head));
    if (r < 1) {
      if (!isClosing(id) && !flagSet(id, &Connection::txEnded)) {
        if (r == 0)
          logInfo("Connection %d remotely disconnected gracefully (rx msg size)", id);
        else if (r == -ECONNRESET)
          logInfo("Connection %d remotely disconnected abruptly (rx msg size)", id);
      }
      break;
    }
    const FramePrefix prefix = decodePrefix(head);
    if (prefixTooBig(prefix)) {
      logError("Error received message is too big (comp=%u, uncomp=%u)", prefix.compressedLength,
               prefix.messageLength);
      break;
    }

    MessagePtr m;
    if (prefix.compressedLength) {
      r = readExact(id, input.reserve(prefix.compressedLength), prefix.compressedLength);
    } else {
      m = Message::forReceive(prefix.messageLength);
      r = readExact(id, m->data(), prefix.messageLength);
    }
    if (r < 1) {
      if (!isClosing(id) && !flagSet(id, &Connection::txEnded) && r == -ECONNRESET)
        logInfo("Connection %d remotely disconnected abruptly (rx msg data)", id);
      break;
    }
    if (prefix.compressedLength) {
      m = Message::forReceive(prefix.messageLength);
      if (!decompressMessage(input.data(), prefix.compressedLength, m->data(), prefix.messageLength)) {
        logError("Error decompressing message");
        break;
      }
    }
    // A message whose header does not account for exactly its bytes cannot be handled safely;
    // the stream that carried it is not trusted further.
    if (!m->wellFormed()) {
      logError("Error received malformed message on connection %u (%u bytes, payload length %u)", id,
               prefix.messageLength, m->size() >= kHeaderLength ? m->payloadLength() : 0u);
      break;
    }

    bool queued = withConnection(id, [&](Connection& c) {
      if (c.refreshRxTime) {
        c.touchRx();
        c.refreshRxTime = false;
      }
    });
    if (!queued) break;
    if (trace) logAt(7, "rx:t=%d,a=%u,s=%u", m->type(), m->address(), m->payloadLength());
    LockedList<MessagePtr>* incoming = nullptr;
    if (!withConnection(id, [&](Connection& c) { incoming = &c.incoming; })) break;
    incoming->append(std::move(m));
  }
  setFlag(id, &Connection::rxEnded);
}

}  // namespace qv
