// The unit test program shares devices as the server does, so it installs the sharing layer's
// calls into src/usb before the first test, as the server's start-up does: tests of usb modules
// then see the device hooks, bound clients and removals that the daemon's would.
#include <gtest/gtest.h>

#include "sharing/usb_hooks.hpp"

namespace {

class SharingHooksInstalled : public ::testing::Environment {
 public:
  void SetUp() override { qv::installSharingHooks(); }
};

[[maybe_unused]] ::testing::Environment* const installed =
    ::testing::AddGlobalTestEnvironment(new SharingHooksInstalled);

}  // namespace
