// A connection's transmit and receive loops: one thread writes frames to the transport, one reads
// them, and the direct write of a reply by the thread that completed it. Small messages go as
// they are; larger ones are compressed where that pays (net/compression_policy.hpp), and the
// compression and receive buffers are reused, so a message costs one allocation.
#include "net/stream_loops.hpp"

#include <cerrno>
#include <cstring>

#include "config/config_store.hpp"
#include "net/compression_policy.hpp"
#include "net/connection.hpp"
#include "net/dispatch.hpp"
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

TurnQueue<OutgoingFrame>* outgoingQueue(std::uint16_t id) {
  TurnQueue<OutgoingFrame>* queue = nullptr;
  withConnection(id, [&](Connection& c) { queue = &c.outgoing; });
  return queue;
}

// A message that cannot go on the stream ends the loop that meets it.
bool fitsTheWire(const Message& m) {
  const std::uint64_t length = std::uint64_t(m.payloadLength()) + kHeaderLength;
  return length <= kMaxMessageLength && length == m.size();
}

// The prefix of `m`'s frame, its body compressed into `compressed` when that pays.
FramePrefix frameOf(const Message& m, int limit, bool fastLink, GrowBuffer& compressed) {
  FramePrefix prefix{0, std::uint32_t(m.size())};
  prefix.compressedLength = compressIfItPays(m.data(), prefix.messageLength, limit, fastLink, compressed);
  return prefix;
}

// Writes what is left of a frame a direct write started; the last write's result, as writeAll.
ssize_t writeRest(Transport& t, FrameRest& rest, const Message& m, bool more) {
  ssize_t r = 1;
  if (rest.written < kPrefixLength) {
    r = writeAll(t, rest.prefix + rest.written, kPrefixLength - rest.written, true);
    if (r <= 0) return r;
    rest.written = kPrefixLength;
  }
  const std::uint8_t* body = rest.block ? rest.block.get() : m.data();
  const std::size_t done = rest.written - kPrefixLength;
  if (done < rest.bodyLength) r = writeAll(t, body + done, rest.bodyLength - done, more);
  return r;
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
  int limit = kDefaultCompressionLimit;
  bool fastLink = false;
  withConnection(id, [&](Connection& c) {
    limit = c.compressionLimit;
    fastLink = c.fastLink;
  });
  const bool trace = startupSettings().traceMsgs;
  GrowBuffer compressed;
  for (;;) {
    // The queue lives as long as the record, which is freed only after this loop has been joined.
    TurnQueue<OutgoingFrame>* queue = outgoingQueue(id);
    if (!queue) break;
    // With the write turn: a direct writer (sendMessage) is never on the stream at the same time.
    OutgoingFrame frame = queue->take();
    if (!frame) break;
    Transport* t = liveTransport(id);
    MessagePtr& m = frame.message;
    if (!t) {
      queue->endTurn();
      break;
    }
    if (!frame.rest && !fitsTheWire(*m)) {
      logError("Error processing message (type %u). It is too big (%u bytes) to transmit", m->type(),
               unsigned(std::uint64_t(m->payloadLength()) + kHeaderLength));
      queue->endTurn();
      break;
    }
    ssize_t r;
    if (frame.rest) {
      r = writeRest(*t, *frame.rest, *m, queuedCount(id) != 0);
    } else {
      if (trace) logAt(7, "tx:t=%d,a=%u,s=%u", m->type(), m->address(), m->payloadLength());
      const FramePrefix prefix = frameOf(*m, limit, fastLink, compressed);
      std::uint8_t head[kPrefixLength];
      encodePrefix(head, prefix);
      r = writeAll(*t, head, sizeof(head), true);
      if (r > 0) {
        const bool more = queuedCount(id) != 0;
        r = prefix.compressedLength ? writeAll(*t, compressed.data(), prefix.compressedLength, more)
                                    : writeAll(*t, m->data(), prefix.messageLength, more);
      }
    }
    queue->endTurn();
    if (r <= 0) {
      if (!isClosing(id) && r == 0 && !flagSet(id, &Connection::rxEnded))
        logInfo("Connection %d remotely disconnected gracefully (tx)", id);
      break;
    }
  }
  setFlag(id, &Connection::txEnded);
}

void sendMessage(std::uint16_t id, MessagePtr message) {
  if (!message) return;
  Transport* t = nullptr;
  TurnQueue<OutgoingFrame>* queue = nullptr;
  int limit = kDefaultCompressionLimit;
  bool fastLink = false;
  withConnection(id, [&](Connection& c) {
    if (!c.transport->canWriteNow() || !c.outgoing.tryTakeTurn()) return;
    t = c.transport.get();
    queue = &c.outgoing;
    limit = c.compressionLimit;
    fastLink = c.fastLink;
  });
  if (!queue) return queueMessage(id, std::move(message));
  // With the turn held, removal keeps the record and its transport until it is given back.
  if (!fitsTheWire(*message)) return queue->pushFrontAndEndTurn(std::move(message));  // the loop logs it
  if (startupSettings().traceMsgs)
    logAt(7, "tx:t=%d,a=%u,s=%u", message->type(), message->address(), message->payloadLength());
  // One per thread that completes replies (device reapers, dispatch threads), reused.
  thread_local GrowBuffer compressed;
  const FramePrefix prefix = frameOf(*message, limit, fastLink, compressed);
  auto rest = std::make_unique<FrameRest>();
  encodePrefix(rest->prefix, prefix);
  rest->bodyLength = prefix.compressedLength ? prefix.compressedLength : prefix.messageLength;
  const std::uint8_t* body = prefix.compressedLength ? compressed.data() : message->data();
  iovec pieces[2] = {{rest->prefix, kPrefixLength}, {const_cast<std::uint8_t*>(body), rest->bodyLength}};
  const ssize_t n = t->writeNow(pieces, 2);
  if (n > 0 && std::size_t(n) == kPrefixLength + rest->bodyLength) return queue->endTurn();
  // The stream is full (or failed: the transmit loop meets the failure itself and ends as it
  // always has). The rest goes first to the transmit thread, the compressed block with it.
  rest->written = n > 0 ? std::size_t(n) : 0;
  if (prefix.compressedLength) rest->block = compressed.release();
  OutgoingFrame frame(std::move(message));
  frame.rest = std::move(rest);
  queue->pushFrontAndEndTurn(std::move(frame));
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
    TurnQueue<MessagePtr>* incoming = nullptr;
    bool inlineTurn = false;
    const bool quick = handledOnReceive(m->type());
    if (!withConnection(id, [&](Connection& c) {
          incoming = &c.incoming;
          inlineTurn = quick && c.incoming.tryTakeTurn();
        }))
      break;
    if (!inlineTurn) {
      incoming->append(std::move(m));
      continue;
    }
    handleMessage(id, std::move(m));
    incoming->endTurn();
  }
  setFlag(id, &Connection::rxEnded);
}

}  // namespace qv
