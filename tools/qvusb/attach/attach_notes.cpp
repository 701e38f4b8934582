#include "attach_notes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qvusb {
namespace {

// Values are one line each: a product text with a line break must not make a second key.
std::string oneLine(std::string s) {
  std::replace_if(s.begin(), s.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return s;
}

std::string hex4(uint16_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04x", v);
  return b;
}

}  // namespace

std::string AttachNote::fileName() const { return "attach-" + std::to_string(pid) + "-" + std::to_string(index); }

std::string noteTime(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return b;
}

std::string formatNote(const AttachNote& n) {
  std::ostringstream out;
  out << "pid " << n.pid << "\nindex " << n.index << "\nselector " << oneLine(n.selector) << "\nserver "
      << oneLine(n.server) << "\nstate " << oneLine(n.state) << "\nsince " << (long long)n.since << "\nport " << n.port
      << "\ndevid " << n.devid << "\naddress " << n.address << "\nvendor " << hex4(n.vendorId) << "\nproductid "
      << hex4(n.productId) << "\nserial " << oneLine(n.serial) << "\nnickname " << oneLine(n.nickname)
      << "\nproduct " << oneLine(n.product) << "\n";
  return out.str();
}

std::optional<AttachNote> parseNote(std::string_view text) {
  AttachNote n;
  bool pid = false, selector = false;
  std::istringstream in{std::string(text)};
  std::string line;
  auto number = [](const std::string& v, int base) { return std::strtoull(v.c_str(), nullptr, base); };
  while (std::getline(in, line)) {
    const auto space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "pid") {
      n.pid = long(number(value, 10));
      pid = n.pid > 0;
    } else if (key == "index") {
      n.index = int(number(value, 10));
    } else if (key == "selector") {
      n.selector = value;
      selector = !value.empty();
    } else if (key == "server") {
      n.server = value;
    } else if (key == "state") {
      n.state = value;
    } else if (key == "since") {
      n.since = std::time_t(number(value, 10));
    } else if (key == "port") {
      n.port = int(std::strtol(value.c_str(), nullptr, 10));
    } else if (key == "devid") {
      n.devid = uint32_t(number(value, 10));
    } else if (key == "address") {
      n.address = uint32_t(number(value, 10));
    } else if (key == "vendor") {
      n.vendorId = uint16_t(number(value, 16));
    } else if (key == "productid") {
      n.productId = uint16_t(number(value, 16));
    } else if (key == "serial") {
      n.serial = value;
    } else if (key == "nickname") {
      n.nickname = value;
    } else if (key == "product") {
      n.product = value;
    }
  }
  if (!pid || !selector) return std::nullopt;
  return n;
}

int AttachNotes::write(const AttachNote& n) const {
  ::mkdir(dir_.c_str(), 0755);
  const std::string final = path(n), temporary = final + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    if (!out) return -errno;
    out << formatNote(n);
    if (!out.flush()) return -EIO;
  }
  if (::rename(temporary.c_str(), final.c_str()) != 0) return -errno;
  return 0;
}

void AttachNotes::remove(const AttachNote& n) const {
  ::unlink(path(n).c_str());
  clearDetachRequest(n);
}

std::vector<AttachNote> AttachNotes::all() const {
  std::vector<AttachNote> notes;
  DIR* dir = ::opendir(dir_.c_str());
  if (!dir) return notes;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.rfind("attach-", 0) != 0 || name.find('.') != std::string::npos) continue;
    std::ifstream in(dir_ + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    if (auto n = parseNote(text.str()); n && n->fileName() == name) notes.push_back(*n);
  }
  ::closedir(dir);
  std::sort(notes.begin(), notes.end(),
            [](const AttachNote& a, const AttachNote& b) { return std::pair(a.pid, a.index) < std::pair(b.pid, b.index); });
  return notes;
}

int AttachNotes::requestDetach(const AttachNote& n) const {
  int fd = ::open((path(n) + ".detach").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -errno;
  ::close(fd);
  return 0;
}

bool AttachNotes::detachRequested(const AttachNote& n) const {
  return ::access((path(n) + ".detach").c_str(), F_OK) == 0;
}

void AttachNotes::clearDetachRequest(const AttachNote& n) const { ::unlink((path(n) + ".detach").c_str()); }

bool noteOwnerAlive(long pid, const std::string& procRoot) {
  if (pid <= 0) return false;
  std::ifstream in(procRoot + "/" + std::to_string(pid) + "/comm");
  std::string comm;
  if (!std::getline(in, comm)) return false;
  return comm == "qvusb";
}

}  // namespace qvusb
