#include "sysfs_fixture.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "runtime/server_state.hpp"
#include "test_support.hpp"
#include "usb/sysfs.hpp"

namespace qvtest {

namespace fs = std::filesystem;

struct SysfsFixture::Impl {
  TempDir root;
  TempDir nodeDir;
  std::string savedRoot;
  std::string savedNodeDir;
  std::map<std::string, FixtureDevice> devices;  // by devicesPath
};

namespace {

std::string lastComponent(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string format(const char* fmt, unsigned value) {
  char text[32];
  std::snprintf(text, sizeof text, fmt, value);
  return text;
}

std::string threeDigits(int n) { return format("%03u", static_cast<unsigned>(n)); }

void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v & 0xff);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

bool isSuperSpeed(const std::string& speed) {
  return speed != "1.5" && speed != "12" && speed != "480";
}

}  // namespace

SysfsFixture::SysfsFixture() : impl_(new Impl) {
  impl_->savedRoot = qv::hostRoot();
  impl_->savedNodeDir = qv::startupSettings().deviceNodeDir;
  fs::create_directories(impl_->root.path + "/sys/devices");
  fs::create_directories(impl_->root.path + "/sys/bus/usb/devices");
  fs::create_directories(impl_->root.path + "/dev/bus/usb");
  write("/sys/bus/usb/drivers_autoprobe", "1\n");
  write("/sys/bus/usb/drivers_probe", "");
  // Connections read their uuid below the root too; each one still needs a fresh one.
  fs::create_directories(impl_->root.path + "/proc/sys/kernel/random");
  fs::create_symlink("/proc/sys/kernel/random/uuid", impl_->root.path + "/proc/sys/kernel/random/uuid");
  qv::setHostRoot(impl_->root.path);
  qv::startupSettings().deviceNodeDir = impl_->nodeDir.path;
}

SysfsFixture::~SysfsFixture() {
  qv::setHostRoot(impl_->savedRoot);
  qv::startupSettings().deviceNodeDir = impl_->savedNodeDir;
  delete impl_;
}

const std::string& SysfsFixture::root() const { return impl_->root.path; }
const std::string& SysfsFixture::nodeDir() const { return impl_->nodeDir.path; }

std::string SysfsFixture::addRootHub(int bus, const std::string& controllerPath, const std::string& manufacturer) {
  FixtureDevice hub;
  hub.devicesPath = controllerPath + "/usb" + std::to_string(bus);
  hub.vendorId = 0x1d6b;
  hub.productId = 0x0002;
  hub.bcdDevice = 0x0601;
  hub.deviceClass = 9;
  hub.protocol = 1;
  hub.busnum = bus;
  hub.devnum = 1;
  hub.manufacturer = manufacturer;
  hub.product = std::string("xHCI Host Controller");
  hub.serial = lastComponent(controllerPath);
  hub.maxchild = 4;
  return addDevice(hub);
}

std::string SysfsFixture::addDevice(const FixtureDevice& d) {
  const std::string name = lastComponent(d.devicesPath);
  const std::string dir = "/sys/devices/" + d.devicesPath;
  const std::string bus = threeDigits(d.busnum), dev = threeDigits(d.devnum);
  const std::uint16_t bcdUsb = isSuperSpeed(d.speed) ? 0x0300 : 0x0200;

  std::ostringstream ev;
  ev << "MAJOR=189\nMINOR=" << (d.busnum - 1) * 128 + d.devnum - 1 << "\nDEVNAME=bus/usb/" << bus << "/" << dev
     << "\nDEVTYPE=usb_device\nDRIVER=usb\nPRODUCT=" << std::hex << d.vendorId << "/" << d.productId << "/"
     << d.bcdDevice << std::dec << "\nTYPE=" << unsigned(d.deviceClass) << "/" << unsigned(d.subClass) << "/"
     << unsigned(d.protocol) << "\nBUSNUM=" << bus << "\nDEVNUM=" << dev << "\n"
     << d.extraUevent;
  if (!d.extraUevent.empty() && d.extraUevent.back() != '\n') ev << "\n";
  write(dir + "/uevent", ev.str());

  write(dir + "/idVendor", format("%04x\n", d.vendorId));
  write(dir + "/idProduct", format("%04x\n", d.productId));
  write(dir + "/bcdDevice", format("%04x\n", d.bcdDevice));
  write(dir + "/bDeviceClass", format("%02x\n", d.deviceClass));
  write(dir + "/bDeviceSubClass", format("%02x\n", d.subClass));
  write(dir + "/bDeviceProtocol", format("%02x\n", d.protocol));
  write(dir + "/bNumConfigurations", "1\n");
  write(dir + "/bConfigurationValue", "1\n");
  write(dir + "/bMaxPacketSize0", bcdUsb >= 0x0300 ? "9\n" : "64\n");
  write(dir + "/version", format("%2x.", bcdUsb >> 8) + format("%02x\n", bcdUsb & 0xff));
  write(dir + "/busnum", std::to_string(d.busnum) + "\n");
  write(dir + "/devnum", std::to_string(d.devnum) + "\n");
  const auto dash = name.find('-');
  write(dir + "/devpath", (dash == std::string::npos ? std::string("0") : name.substr(dash + 1)) + "\n");
  write(dir + "/speed", d.speed + "\n");
  write(dir + "/maxchild", std::to_string(d.maxchild.value_or(0)) + "\n");
  write(dir + "/authorized", "1\n");
  if (d.manufacturer) write(dir + "/manufacturer", *d.manufacturer + "\n");
  if (d.product) write(dir + "/product", *d.product + "\n");
  if (d.serial) write(dir + "/serial", *d.serial + "\n");

  std::vector<std::uint8_t> blob = d.descriptors;
  if (blob.empty()) {
    const std::uint8_t ifClass = d.deviceClass == 9 ? 9 : 0xff;
    blob = makeDescriptors(bcdUsb, d.deviceClass, d.vendorId, d.productId, ifClass, 0, 0);
    blob[5] = d.subClass;
    blob[6] = d.protocol;
    put16(blob, 12, d.bcdDevice);
  }
  write(dir + "/descriptors", std::string(blob.begin(), blob.end()));

  fs::create_symlink("../../../devices/" + d.devicesPath, root() + "/sys/bus/usb/devices/" + name);
  if (d.createNode) write(nodePath(d.busnum, d.devnum), "");
  impl_->devices[d.devicesPath] = d;
  return dir;
}

void SysfsFixture::addInterface(const std::string& devicesPath, const std::string& suffix) {
  FixtureDevice d;
  if (auto it = impl_->devices.find(devicesPath); it != impl_->devices.end()) d = it->second;
  const std::string name = lastComponent(devicesPath) + suffix;
  const std::string dir = "/sys/devices/" + devicesPath + "/" + name;
  const auto dot = suffix.rfind('.');
  const unsigned number = dot == std::string::npos ? 0 : static_cast<unsigned>(std::stoul(suffix.substr(dot + 1)));
  const unsigned ifClass = d.deviceClass == 9 ? 9 : 0xff;

  std::ostringstream ev;
  ev << "DEVTYPE=usb_interface\nDRIVER=usbfs\nPRODUCT=" << std::hex << d.vendorId << "/" << d.productId << "/"
     << d.bcdDevice << std::dec << "\nTYPE=" << unsigned(d.deviceClass) << "/" << unsigned(d.subClass) << "/"
     << unsigned(d.protocol) << "\nINTERFACE=" << ifClass << "/0/0\n";
  write(dir + "/uevent", ev.str());
  write(dir + "/bInterfaceNumber", format("%02x\n", number));
  write(dir + "/bAlternateSetting", " 0\n");
  write(dir + "/bInterfaceClass", format("%02x\n", ifClass));
  write(dir + "/bInterfaceSubClass", "00\n");
  write(dir + "/bInterfaceProtocol", "00\n");
  write(dir + "/bNumEndpoints", "02\n");
  fs::create_symlink("../../../devices/" + devicesPath + "/" + name, root() + "/sys/bus/usb/devices/" + name);
}

std::string SysfsFixture::uevent(const std::string& devicesPath) const {
  return read("/sys/devices/" + devicesPath + "/uevent");
}

void SysfsFixture::write(const std::string& path, const std::string& content) {
  const std::string full = root() + path;
  fs::create_directories(fs::path(full).parent_path());
  writeFile(full, content);
}

std::string SysfsFixture::read(const std::string& path) const { return readFile(root() + path); }

void SysfsFixture::remove(const std::string& path) {
  std::error_code ec;
  fs::remove_all(root() + path, ec);
}

bool SysfsFixture::exists(const std::string& path) const {
  std::error_code ec;
  return fs::exists(fs::symlink_status(root() + path, ec));
}

std::string SysfsFixture::nodePath(int bus, int dev) { return "/dev/bus/usb/" + threeDigits(bus) + "/" + threeDigits(dev); }

std::vector<std::uint8_t> SysfsFixture::makeDescriptors(std::uint16_t bcdUsb, std::uint8_t deviceClass,
                                                        std::uint16_t vendorId, std::uint16_t productId,
                                                        std::uint8_t interfaceClass, std::uint8_t interfaceSubClass,
                                                        std::uint8_t interfaceProtocol) {
  std::vector<std::uint8_t> b(18 + 9 + 9 + 7 + 7, 0);
  // Device descriptor.
  b[0] = 18;
  b[1] = 1;
  put16(b, 2, bcdUsb);
  b[4] = deviceClass;
  b[7] = bcdUsb >= 0x0300 ? 9 : 64;
  put16(b, 8, vendorId);
  put16(b, 10, productId);
  put16(b, 12, 0x0100);
  b[14] = 1;
  b[15] = 2;
  b[17] = 1;
  // Configuration 1 with one interface and a bulk IN/OUT pair.
  std::size_t at = 18;
  b[at] = 9;
  b[at + 1] = 2;
  put16(b, at + 2, 9 + 9 + 7 + 7);
  b[at + 4] = 1;
  b[at + 5] = 1;
  b[at + 7] = 0x80;
  b[at + 8] = 50;
  at += 9;
  b[at] = 9;
  b[at + 1] = 4;
  b[at + 4] = 2;
  b[at + 5] = interfaceClass;
  b[at + 6] = interfaceSubClass;
  b[at + 7] = interfaceProtocol;
  at += 9;
  const std::uint16_t packet = bcdUsb >= 0x0300 ? 1024 : 512;
  for (std::uint8_t ep : {std::uint8_t{0x81}, std::uint8_t{0x02}}) {
    b[at] = 7;
    b[at + 1] = 5;
    b[at + 2] = ep;
    b[at + 3] = 2;
    put16(b, at + 4, packet);
    at += 7;
  }
  return b;
}

}  // namespace qvtest
