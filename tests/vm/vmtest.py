"""The frame of an appliance suite: one boot per test module, shared by its cases, and the paths
of the guest's console log and the server's log printed wherever a failure is reported."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import appliance  # noqa: E402


class ApplianceSuite(unittest.TestCase):
    """Subclasses set `name` and may override `settings` (the first server's config.ini); the
    server is started once the appliance is up, unless `start_server` is False."""

    name = "appliance"
    settings = {}
    start_server = True
    vm = None

    @classmethod
    def setUpClass(cls):
        cls.vm = appliance.Appliance(cls.name)
        # Class cleanups run even when setUpClass (here or in a subclass) fails after the boot,
        # which tearDownClass does not: the appliance never outlives the run.
        cls.addClassCleanup(cls.vm.shutdown)
        print("appliance %s: console log %s, server log %s"
              % (cls.name, cls.vm.console_log, cls.vm.server_log_path), flush=True)
        cls.vm.boot()
        if cls.start_server:
            cls.vm.start_server(cls.settings)

    def where(self):
        return "(console log %s, server log %s)" % (self.vm.console_log, self.vm.server_log_path)


def main():
    """Runs the calling module's cases; on failure, names the logs of every suite that failed."""
    program = unittest.main(module="__main__", verbosity=2, exit=False)
    result = program.result
    if not result.wasSuccessful():
        seen = set()
        for test, _ in result.failures + result.errors:
            cls = type(test)
            vm = getattr(cls, "vm", None)
            if vm is not None and cls not in seen:
                seen.add(cls)
                print("appliance logs kept: console %s, server %s, state %s"
                      % (vm.console_log, vm.server_log_path, vm.state))
        sys.exit(1)
    sys.exit(0)
