"""The systemd appliance: the virtual appliance's kernel and emulated USB devices, with a Debian 12
root (tests/vm/prepare-package-image) on a virtio disk and systemd as PID 1, for the Debian
packages installed the way an operator installs them.

The disk image is the cached one, opened with snapshot=on: what a boot writes (installed
packages, configuration, the journal) is gone after it. The guest has no network beyond the
forwarded ports; the host's per-boot folder is mounted at /run/qv (run-qv.mount), and the control
channel is the same as the busybox appliance's, run by qv-ctl.service.
"""

import os
import subprocess

from appliance import HERE, ApplianceError, Appliance


class SystemdAppliance(Appliance):
    """One boot of the systemd appliance. `debs` are the packages the suite installs: the image
    step puts their dependencies into the cached root first. Only TCP ports are forwarded: the
    emulated network, restricted to the forwards, drops the guest's UDP answers."""

    def __init__(self, name, debs=(), memory_mb=768, **kwargs):
        super().__init__(name, memory_mb=memory_mb, **kwargs)
        self.debs = list(debs)

    def prepare(self):
        out = subprocess.run([os.path.join(HERE, "prepare-package-image")] + self.debs, check=True,
                             stdout=subprocess.PIPE, text=True).stdout
        return out.strip().splitlines()[-1]

    def system_args(self, cache):
        return [
            "-kernel", os.path.join(cache, "vmlinuz"),
            "-initrd", os.path.join(cache, "package-initramfs.gz"),
            "-append", "console=ttyS0 panic=-1 quiet net.ifnames=0 systemd.show_status=1",
            "-drive", "if=virtio,format=raw,snapshot=on,file=" + os.path.join(cache, "package.img"),
        ]

    def wait_for_system(self, timeout):
        """systemd's start-up done, every unit up: "running" (not "degraded")."""
        rc, out = self.run("systemctl is-system-running --wait", timeout)
        if out.strip() != "running":
            _, failed = self.run("systemctl --failed --no-legend --plain")
            raise ApplianceError("the system is %s; failed units: %s" % (out.strip(), failed.strip()))

    def server_running(self):
        return False  # the units stop with the system

    def journal(self, unit):
        """The journal of a unit since the boot, in the short format."""
        return self.run("journalctl -b --no-pager -o short -u %s" % quote(unit))[1]


def quote(word):
    return "'" + word.replace("'", "'\\''") + "'"
