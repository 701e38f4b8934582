// config.ini is outside input: an operator's hand edit, or a file a client's settings went into.
// Loads arbitrary bytes as the file, reads every key the way the server does (with ${NAME}
// expansion through variables that refer to each other), and checks that every entry that set()
// accepts survives a save and a reload as exactly the same entry.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "config/config_store.hpp"
#include "runtime/logging.hpp"

namespace {

std::string scratchDir;

void writeBytes(const std::string& path, const std::uint8_t* data, std::size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) abort();
  if (size && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/qv-fuzz-config-XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  scratchDir = tmpl;
  // Variables whose text holds further references, one of them to itself.
  setenv("QVF_A", "${QVF_B}${QVF_B}", 1);
  setenv("QVF_B", "x${QVF_A}", 1);
  setenv("QVF_C", "plain", 1);
  // Keep the log out of the fuzzer's output.
  qv::setLogStream(fopen("/dev/null", "w"), true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size copy, so that any read past the end is caught.
  std::unique_ptr<std::uint8_t[]> input(new std::uint8_t[size]);
  if (size) memcpy(input.get(), data, size);

  const std::string path = scratchDir + "/config.ini";
  writeBytes(path, input.get(), size);
  qv::ConfigStore store;
  if (!store.load(path, false)) abort();

  // Every key of the file, read through each getter.
  std::string_view text(reinterpret_cast<const char*>(input.get()), size);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(line.substr(0, eq));
    auto raw = store.getRaw(key);
    if (!raw) abort();  // a loaded key must be found again
    auto value = store.getString(key);
    if (!value || value->size() > 65536 + raw->size()) abort();
    (void)store.getInt(key, 7);
    (void)store.getBool(key);
  }

  // Round trip: split the input into a key and a value; whatever set() accepts must come back.
  std::string_view all(reinterpret_cast<const char*>(input.get()), size);
  std::size_t cut = all.find('\x01');
  std::string key(all.substr(0, cut));
  std::string value(cut == std::string_view::npos ? std::string_view() : all.substr(cut + 1));
  qv::ConfigStore writer;
  if (!writer.load(path, false)) abort();
  writer.remove(key);
  if (writer.set(key, value)) {
    writer.saveNow();
    qv::ConfigStore reader;
    if (!reader.load(path, false)) abort();
    auto back = reader.getRaw(key);
    if (!back || *back != value) abort();
  }
  return 0;
}
