#pragma once
// The exit codes of qvusbd.

namespace qv {

enum class ExitCode : int {
  Ok = 0,                 // normal shutdown; -h, -l, -u; the parent after forking the daemon
  ConfigUnreadable = 1,   // the configuration file exists but cannot be read
  NoUsbPermission = 2,    // the USB device nodes cannot be reached
  StartFailed = 5,        // a network service or the kernel driver hand-over did not start
  CommandLineError = 6,   // an unknown option, a missing operand, an unwritable -r log
  DaemoniseFailed = 7,    // fork, setsid, chdir or reopening the standard streams failed
  SignalSetupFailed = 8,  // a signal handler could not be installed
  InitFailed = 9,         // no serial number, or the bind request worker did not start
};

}  // namespace qv
