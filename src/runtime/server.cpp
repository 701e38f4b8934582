#include "runtime/server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/config_store.hpp"
#include "discovery/advertisement.hpp"
#include "net/admin_cipher.hpp"
#include "net/connection.hpp"
#include "net/dispatch.hpp"
#include "net/network_service.hpp"
#include "runtime/command_line.hpp"
#include "runtime/kernel_files.hpp"
#include "runtime/logging.hpp"
#include "runtime/memory.hpp"
#include "runtime/server_serial.hpp"
#include "runtime/server_state.hpp"
#include "runtime/signals.hpp"
#include "runtime/usbfs_memory.hpp"
#include "sharing/binding.hpp"
#include "sharing/lifecycle.hpp"
#include "sharing/urb_relay.hpp"
#include "sharing/usb_hooks.hpp"
#include "usb/hotplug.hpp"
#include "usb/hub_ports.hpp"
#include "usb/kernel_handover.hpp"
#include "usb/nicknames.hpp"
#include "usb/urb_limits.hpp"

namespace qv {
namespace {

// Start-up and shutdown as one object, so that every exit path runs exactly the clean-up that
// matches how far start-up got.
class Server {
 public:
  ExitCode run(int argc, char** argv);

 private:
  bool canReachUsbfs() const;
  // Where daemonise() leaves the calling process.
  enum class Daemonised { Child, Parent, Failed };
  Daemonised daemonise();
  void readTlsSettings();
  void readUrbLimits();
  bool startServices();
  void shutdown();
  void stopDeviceEngine();
  ExitCode finish(ExitCode code);

  bool configLoaded_ = false;       // every path after loading saves once more
  bool servicesCreated_ = false;    // the clean-up of services, connections and device lists
  bool deviceEngineStarted_ = false;
  bool kernelHandoverSet_ = false;
  NetworkServiceList services_;
  int listenPort_ = 0;
};

bool Server::canReachUsbfs() const {
  if (geteuid() == 0) return true;
  struct stat st;
  const char* node = "/dev/bus/usb/001/001";
  if (stat(node, &st) != 0) {
    node = "/proc/bus/usb/001/001";
    if (stat(node, &st) != 0) return false;
  }
  return (st.st_mode & S_IROTH) && (st.st_mode & S_IWOTH);
}

Server::Daemonised Server::daemonise() {
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    fprintf(stderr, "Error %d creating daemon (pid), %s\n", err, strerror(err));
    return Daemonised::Failed;
  }
  if (pid > 0) return Daemonised::Parent;
  umask(0);
  if (setsid() < 0) {
    int err = errno;
    fprintf(stderr, "Error %d, setting sid, failed to continue daemon execution, %s\n", err, strerror(err));
    return Daemonised::Failed;
  }
  if (chdir("/") != 0) {
    int err = errno;
    fprintf(stderr, "Error %d setting working path in daemon, %s\n", err, strerror(err));
    return Daemonised::Failed;
  }
  close(STDIN_FILENO);
  close(STDOUT_FILENO);
  close(STDERR_FILENO);
  const struct {
    int flags;
    const char* name;
  } streams[] = {{O_RDONLY, "stdin"}, {O_WRONLY, "stdout"}, {O_RDWR, "stderr"}};
  for (const auto& s : streams) {
    if (open("/dev/null", s.flags) < 0) {
      int err = errno;
      logError("Error %d reopening %s while daemonising, %s", err, s.name, strerror(err));
      return Daemonised::Failed;
    }
  }
  return Daemonised::Child;
}

void Server::readTlsSettings() {
  StartupSettings& s = startupSettings();
  s.sslCert = config().getString("SSLCert");
  if (!s.sslCert) return;
  logInfo("Using SSL Server certificate at %s", s.sslCert->c_str());
  s.sslCAFile = config().getString("SSLCAFile");
  if (s.sslCAFile) logInfo("Using SSL CA at %s", s.sslCAFile->c_str());
  s.sslCRLFile = config().getString("SSLCRLFile");
  if (s.sslCRLFile) logInfo("Using SSL CRL's at %s", s.sslCRLFile->c_str());
  s.sslUseClientCerts = config().getFlag("SSLUseClientCerts");
  if (s.sslUseClientCerts) logInfo("Clients are required to use SSL Client certificates");
}

void Server::readUrbLimits() {
  resetUrbLimits();
  KernelFile osrelease;
  if (const int rc = osrelease.open("/proc/sys/kernel/osrelease", O_RDONLY); rc < 0) {
    logWarning("Warning, failed quering oslrease for the linux version, defaulting to small URB sizes, %d (%s)", -rc,
               strerror(-rc));
    return;
  }
  std::string release;
  if (const int rc = osrelease.read(&release, 127); rc < 0) {
    logWarning("Warning, failed quering linux version (1), defaulting to small URB sizes, %d (%s)", -rc,
               strerror(-rc));
    return;
  }
  setUrbLimits(release.c_str());
}

bool Server::startServices() {
  bool started = true;
  for (auto& service : services_) {
    if (!service->start(&listenPort_)) {
      started = false;
      break;
    }
  }
  if (started) {
    for (auto& service : services_) service->run();
    return true;
  }
  for (auto& service : services_) service->release();
  return false;
}

void Server::stopDeviceEngine() {
  if (!deviceEngineStarted_) return;
  stopCompletionWorker();
  stopDeviceManager();
  deviceEngineStarted_ = false;
}

void Server::shutdown() {
  stopHotplug();
  stopAdvertising();
  removeAllConnections("server shutdown");
  for (auto& service : services_) service->stop();
  // A listener or the reverse client thread may have added a connection after the first pass.
  removeAllConnections("server shutdown");
  stopDeviceEngine();
  stopMemoryTrimmer();
  if (kernelHandoverSet_) restoreKernelHandover();
  kernelHandoverSet_ = false;
  serverState() = ServerState::Stopped;
}

ExitCode Server::finish(ExitCode code) {
  if (servicesCreated_) {
    freeNicknames();
    freeClientIdMap();
    stopBindWorker();
    destroyConnectionList();
    publishNetworkServices(nullptr);
    for (auto& service : services_) service->deinit();
    services_.clear();
    StartupSettings& s = startupSettings();
    s.sslCert.reset();
    s.sslCAFile.reset();
    s.sslCRLFile.reset();
    s.remoteAdminPassword.reset();
  }
  if (configLoaded_) {
    config().stopSaver();
    config().saveNow();
    config().clear();
  }
  logInfo(">>> Shutdown <<<");
  closeLogStream();
  closeLog();
  return code;
}

ExitCode Server::run(int argc, char** argv) {
  CommandLine cl = parseCommandLine(argc, argv, executableDir());
  logInfo(">>> Starting %s v%u.%u.%u (Built: %s, %s)<<<", kProductName, kVersionMajor, kVersionMinor, kVersionPatch,
          __DATE__, __TIME__);
  if (cl.exitCode || cl.upgradeOnly) return finish(cl.exitCode.value_or(ExitCode::Ok));

  StartupSettings& settings = startupSettings();
  settings.daemonMode = cl.daemonMode;
  settings.preferIPv6 = cl.preferIPv6;
  settings.deviceNodeDir = cl.deviceNodeDir.value_or(executableDir());

  if (!config().load(cl.configPath, true)) {
    fprintf(stderr, "Failed to load configuration\n");
    return finish(ExitCode::ConfigUnreadable);
  }
  configLoaded_ = true;

  if (!canReachUsbfs()) {
    fprintf(stderr, "Permission denied, did you run with sudo?\n");
    return finish(ExitCode::NoUsbPermission);
  }
  if (!installSignalHandlers()) return finish(ExitCode::SignalSetupFailed);
  if (cl.daemonMode) {
    const Daemonised where = daemonise();
    // The parent: the shell gets 0 at once, the daemon carries on.
    if (where == Daemonised::Parent) _exit(int(ExitCode::Ok));
    if (where == Daemonised::Failed) return finish(ExitCode::DaemoniseFailed);
  }

  serverState() = ServerState::Starting;
  readTlsSettings();

  auto serial = loadServerSerial();
  if (!serial || serial->empty()) {
    logError("Failed to load serial number");
    fprintf(stderr, "Failed to load serial number\n");
    return finish(ExitCode::InitFailed);
  }
  setServerSerial(*serial);

  settings.remoteAdmin = config().getFlag("RemoteAdmin");
  if (settings.remoteAdmin) settings.remoteAdminPassword = config().getString("RemoteAdminPassword");
  settings.hideClientInfo = config().getFlag("HideClientInfo");

  // Before any handler, scan or hotplug event can reach the usb side's calls into sharing.
  installSharingHooks();
  loadNicknames();
  // Settles remote administration now, so a bad password is reported at start-up.
  initRemoteAdmin();
  registerHandlers();
  loadClientIdMap();

  int err = 0;
  if (!startBindWorker(&err)) {
    logError("Failed to create bindUnbindProcessingThread due to error %d (%s)", err, strerror(err));
    logError("Failed to initialize NetworkServer");
    fprintf(stderr, "Failed to initialize NetworkServer\n");
    freeNicknames();
    freeClientIdMap();
    return finish(ExitCode::InitFailed);
  }

  services_ = createNetworkServices(settings.sslCert.has_value());
  publishNetworkServices(&services_);
  servicesCreated_ = true;
  createConnectionList();
  for (auto& service : services_) service->init();
  settings.pingTimeout = config().getInt("PingTimeout", 9);
  settings.traceMsgs = config().getFlag("TraceMsgs");
  serverState() = ServerState::Initialised;

  if (!autoAttachToKernel()) {
    if (!setupKernelHandover()) {
      serverState() = ServerState::Failed;
      return finish(ExitCode::StartFailed);
    }
    kernelHandoverSet_ = true;
  }

  createPortMemory();
  startDeviceManager();
  deviceEngineStarted_ = true;
  readUrbLimits();
  raiseUsbfsMemory();
  settings.controlTimeout = config().getInt("ControlTimeout", 3);
  startCompletionWorker();

  if (!startServices()) {
    logError("Error starting server");
    stopDeviceEngine();
    if (kernelHandoverSet_) restoreKernelHandover();
    kernelHandoverSet_ = false;
    serverState() = ServerState::Failed;
    return finish(ExitCode::StartFailed);
  }

  startMemoryTrimmer();
  startAdvertising(listenPort_);
  startHotplug();
  serverState() = ServerState::Running;
  config().startSaver();

  if (!cl.daemonMode) {
    printf("Quorvane USB Server is running...press CTRL-C to stop\n");
    fflush(stdout);
  }
  waitForStopSignal();
  if (!cl.daemonMode) {
    printf("Stopping...\n");
    fflush(stdout);
  }
  shutdown();
  return finish(ExitCode::Ok);
}

}  // namespace

int serverMain(int argc, char** argv) {
  tuneAllocator();
  Server server;
  return int(server.run(argc, argv));
}

}  // namespace qv
