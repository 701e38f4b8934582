// compression: what LZ4 costs against what it saves, for the replies the transmit path sends.
//
// For random, stick-like, numbered-block (the test appliance's stick) and zero-filled data of 16 KiB and 1 MiB it measures, each as the median
// of many rounds: the compression of the whole message, the decompression of its block, the
// transmit path's decision (net/compression_policy.hpp: the sample, and the whole compression
// where the sample says it pays) on a loopback and on a network connection, and the time to send
// the message, and its block, through a loopback TCP connection to a reader thread. Compression
// pays where compress + decompress + send(block) < send(message); on a network the send times
// grow with the link (8 ns a byte at 1 Gbit/s), which the last column estimates.
//
// Stick-like data are 4 KiB blocks as a file system holds them: text of a small vocabulary,
// pieces of this program's own executable, and zero-filled blocks.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <lz4.h>

#include "loopback_pair.hpp"
#include "net/compression_policy.hpp"
#include "net/framing.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

Bytes randomData(std::size_t n) {
  std::mt19937_64 random(42);
  Bytes b(n);
  for (auto& x : b) x = std::uint8_t(random());
  return b;
}

Bytes stickData(std::size_t n) {
  static const char* const kWords[] = {"the",   "device", "server", "client", "transfer", "block", "file",
                                       "data",  "usb",    "stick",  "read",   "write",    "of",    "and",
                                       "a",     "to",     "in",     "is",     "system",   "table", "entry"};
  std::ifstream self("/proc/self/exe", std::ios::binary);
  const Bytes code((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
  std::mt19937 random(7);
  Bytes b(n, 0);
  for (std::size_t block = 0; block * 4096 < n; ++block) {
    std::uint8_t* p = b.data() + block * 4096;
    const std::size_t size = std::min<std::size_t>(4096, n - block * 4096);
    switch (block % 5) {
      case 0:
      case 1: {  // text
        std::string text;
        while (text.size() < size) text += std::string(kWords[random() % std::size(kWords)]) + (random() % 9 ? " " : ".\n");
        std::memcpy(p, text.data(), size);
        break;
      }
      case 2:  // an executable's bytes
        if (code.size() > size) std::memcpy(p, code.data() + (random() % (code.size() - size)), size);
        break;
      default:  // free space
        break;
    }
  }
  return b;
}


template <typename Fn>
double medianMicros(int rounds, Fn&& fn) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    fn();
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::nth_element(times.begin(), times.begin() + rounds / 2, times.end());
  return times[std::size_t(rounds / 2)];
}

// One message of `size` bytes written and read whole, the reader acknowledging each with a byte,
// so that every round is one message on the stream and nothing queues up.
double sendMicros(std::size_t size, int rounds) {
  if (size == 0) return 0;
  auto [writer, reader] = qvbench::loopbackPair();
  Bytes out(size, 0x5a);
  std::thread receiving([&, r = reader] {
    Bytes in(size);
    for (int i = 0; i < rounds; ++i) {
      std::size_t got = 0;
      while (got < size) {
        const ssize_t n = recv(r, in.data() + got, size - got, 0);
        if (n <= 0) return;
        got += std::size_t(n);
      }
      const char ack = 1;
      if (send(r, &ack, 1, MSG_NOSIGNAL) != 1) return;
    }
  });
  const double us = medianMicros(rounds, [&, w = writer] {
    std::size_t sent = 0;
    while (sent < size) {
      const ssize_t n = send(w, out.data() + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += std::size_t(n);
    }
    char ack;
    recv(w, &ack, 1, 0);
  });
  receiving.join();
  ::close(writer);
  ::close(reader);
  return us;
}

void row(const char* kind, const Bytes& data) {
  const auto size = std::uint32_t(data.size());
  const int rounds = size > 100000 ? 200 : 2000;
  qv::GrowBuffer block;
  std::uint32_t compressed = 0;
  const double compressUs = medianMicros(rounds, [&] { compressed = qv::compressMessage(data.data(), size, block); });
  Bytes back(size);
  const double decompressUs = compressed ? medianMicros(rounds, [&] {
    qv::decompressMessage(block.data(), compressed, back.data(), size);
  })
                                         : 0.0;
  qv::GrowBuffer decided;
  std::uint32_t onLoopback = 0, onNetwork = 0;
  const double loopbackDecisionUs = medianMicros(rounds, [&] {
    onLoopback = qv::compressIfItPays(data.data(), size, qv::kDefaultCompressionLimit, true, decided);
  });
  const double networkDecisionUs = medianMicros(rounds, [&] {
    onNetwork = qv::compressIfItPays(data.data(), size, qv::kDefaultCompressionLimit, false, decided);
  });
  const double sendRawUs = sendMicros(size, rounds / 4);
  const double sendBlockUs = sendMicros(compressed, rounds / 4);
  // On a 1 Gbit/s link the removed bytes would save 8 ns each.
  const double gigabitSavedUs = compressed ? (double(size) - compressed) * 0.008 : 0.0;
  std::printf("%-10s %8u %7.3f %9.1f %9.1f %9.1f %9.1f %5s %9.1f %5s %9.1f %9.1f\n", kind, size,
              compressed ? double(compressed) / size : 1.0, compressUs, decompressUs, sendRawUs, sendBlockUs,
              onLoopback ? "lz4" : "plain", loopbackDecisionUs, onNetwork ? "lz4" : "plain", networkDecisionUs,
              gigabitSavedUs);
}

// The test appliance's stick image: every 512-byte block starts with its own number (32 bits,
// little-endian), and the rest of it is the same fixed byte pattern. LZ4 shrinks it about
// seventy-fold, with one match per block, so it runs far slower on it than on zeros.
Bytes numberedBlocks(std::size_t n) {
  Bytes b(n, 0);
  for (std::size_t at = 0; at < n; ++at) b[at] = std::uint8_t(((at % 512) * 7 + 3) & 0xFF);
  for (std::size_t at = 0; at + 4 <= n; at += 512) {
    const std::uint32_t number = std::uint32_t(at / 512);
    for (int i = 0; i < 4; ++i) b[at + std::size_t(i)] = std::uint8_t(number >> (8 * i));
  }
  return b;
}

}  // namespace

int main() {
  std::printf("All times in microseconds (medians). ratio: LZ4 block / message. send: through loopback TCP.\n");
  std::printf("loopback / network: the transmit path's choice and the time it took.\n");
  std::printf("%-10s %8s %7s %9s %9s %9s %9s %5s %9s %5s %9s %9s\n", "data", "bytes", "ratio", "compress",
              "decomp", "send", "sendlz4", "loop", "decide", "net", "decide", "1Gb_saved");
  for (std::size_t size : {std::size_t(16384), std::size_t(1) << 20}) {
    row("random", randomData(size));
    row("stick", stickData(size));
    row("numbered", numberedBlocks(size));
    row("zeros", Bytes(size, 0));
  }
  return 0;
}
