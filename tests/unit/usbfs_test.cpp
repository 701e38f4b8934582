#include "usb/usbfs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "fake_usbfs.hpp"
#include "sysfs_fixture.hpp"

namespace {

using qvtest::SysfsFixture;

TEST(UsbfsReal, OpenUsesTheHostRootAndNodePathHidesIt) {
  SysfsFixture fx;
  fx.write("/dev/bus/usb/001/002", "");
  qv::Usbfs& u = qv::usbfs();
  const int fd = u.open("/dev/bus/usb/001/002", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(u.nodePath(fd), "/dev/bus/usb/001/002");
  u.close(fd);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);

  EXPECT_EQ(u.open("/dev/bus/usb/001/009", O_RDWR), -ENOENT);
  EXPECT_EQ(u.nodePath(fd), std::nullopt);
}

// Every ioctl reports the kernel's refusal as -errno (never -1): a plain file knows none of them,
// a closed descriptor is no descriptor at all.
TEST(UsbfsReal, IoctlFailuresAreNegativeErrno) {
  SysfsFixture fx;
  fx.write("/dev/bus/usb/001/002", "");
  qv::Usbfs& u = qv::usbfs();
  const int file = u.open("/dev/bus/usb/001/002", O_RDWR);
  ASSERT_GE(file, 0);
  const int closed = u.open("/dev/bus/usb/001/002", O_RDONLY);
  ASSERT_GE(closed, 0);
  u.close(closed);

  usbdevfs_urb urb{};
  usbdevfs_urb* reaped = nullptr;
  std::uint8_t data[8] = {};
  std::string driver;
  const std::vector<std::uint8_t> eps = {0x81};
  const struct {
    const char* name;
    std::function<int(int)> call;
  } cases[] = {
      {"control", [&](int fd) { return u.control(fd, {0x80, 6, 0x0100, 0, 8, 100}, data); }},
      {"submitUrb", [&](int fd) { return u.submitUrb(fd, &urb); }},
      {"reapUrbNoDelay", [&](int fd) { return u.reapUrbNoDelay(fd, &reaped); }},
      {"discardUrb", [&](int fd) { return u.discardUrb(fd, &urb); }},
      {"reset", [&](int fd) { return u.reset(fd); }},
      {"resetEndpoint", [&](int fd) { return u.resetEndpoint(fd, 0x81); }},
      {"clearHalt", [&](int fd) { return u.clearHalt(fd, 0x81); }},
      {"setConfiguration", [&](int fd) { return u.setConfiguration(fd, 1); }},
      {"setInterface", [&](int fd) { return u.setInterface(fd, 0, 1); }},
      {"releaseInterface", [&](int fd) { return u.releaseInterface(fd, 0); }},
      {"getDriver", [&](int fd) { return u.getDriver(fd, 0, &driver); }},
      {"disconnectDriver", [&](int fd) { return u.disconnectDriver(fd, 0); }},
      {"claimPort", [&](int fd) { return u.claimPort(fd, 1); }},
      {"releasePort", [&](int fd) { return u.releasePort(fd, 1); }},
      {"allocStreams", [&](int fd) { return u.allocStreams(fd, 4, eps); }},
      {"freeStreams", [&](int fd) { return u.freeStreams(fd, eps); }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(file), -ENOTTY) << c.name;
    EXPECT_EQ(c.call(closed), -EBADF) << c.name;
  }
  u.close(file);
}

TEST(UsbfsReal, PollReportsReadinessAndTimeout) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  short revents = -1;
  EXPECT_EQ(qv::usbfs().poll(pipeFds[0], POLLIN, 0, &revents), 0);
  ASSERT_EQ(::write(pipeFds[1], "x", 1), 1);
  EXPECT_EQ(qv::usbfs().poll(pipeFds[0], POLLIN, 1000, &revents), 1);
  EXPECT_TRUE(revents & POLLIN);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

TEST(UsbfsReal, FakeIsInstalledForItsLifetime) {
  qv::Usbfs* real = &qv::usbfs();
  {
    qvtest::FakeUsbfs fake;
    EXPECT_EQ(&qv::usbfs(), &fake);
  }
  EXPECT_EQ(&qv::usbfs(), real);
}

}  // namespace
