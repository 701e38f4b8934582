#include "net/wire/message_names.hpp"

namespace qv {

const char* messageTypeName(std::uint8_t type) {
  // No default: the compiler names any type this switch leaves out.
  switch (static_cast<MessageType>(type)) {
    case MessageType::Hello: return "hello";
    case MessageType::ServerInfo: return "server information";
    case MessageType::Echo: return "echo";
    case MessageType::UnbindNotice: return "device unbound";
    case MessageType::DeviceListRequest: return "device list request";
    case MessageType::BareAck: return "bare acknowledgement";
    case MessageType::BareAckReply: return "bare acknowledgement reply";
    case MessageType::Ping: return "ping";
    case MessageType::ControlTransfer: return "control transfer";
    case MessageType::ControlReply: return "control reply";
    case MessageType::Liveness: return "liveness";
    case MessageType::DeviceDescription: return "device description";
    case MessageType::EchoReply: return "echo reply";
    case MessageType::BulkTransfer: return "bulk transfer";
    case MessageType::BulkReply: return "bulk reply";
    case MessageType::PortStatusRequest: return "port status request";
    case MessageType::PortStatusReply: return "port status";
    case MessageType::ResetDevice: return "reset device";
    case MessageType::ResetReply: return "reset reply";
    case MessageType::ErrorText: return "notice";
    case MessageType::BindRequest: return "bind request";
    case MessageType::ClearHalt: return "clear halt";
    case MessageType::ClearHaltReply: return "clear halt reply";
    case MessageType::ResetEndpoint: return "reset endpoint";
    case MessageType::ResetEndpointReply: return "reset endpoint reply";
    case MessageType::AbortEndpoint: return "abort endpoint";
    case MessageType::AbortEndpointReply: return "abort endpoint reply";
    case MessageType::ResetPipeReply: return "reset pipe reply";
    case MessageType::FixedAnswerRequest: return "fixed answer request";
    case MessageType::FixedAnswer: return "fixed answer";
    case MessageType::UnbindRequest: return "unbind request";
    case MessageType::IsoTransfer: return "isochronous transfer";
    case MessageType::IsoReply: return "isochronous reply";
    case MessageType::BindReply: return "bind reply";
    case MessageType::Rename: return "rename";
    case MessageType::ServerInfoChanged: return "server information changed";
    case MessageType::SetNickname: return "nickname change";
    case MessageType::ForwardByUuid: return "forward by uuid";
    case MessageType::CustomEvent: return "custom event";
    case MessageType::PortPower: return "port power";
    case MessageType::PortPowerReply: return "port power reply";
    case MessageType::ResetPipe: return "reset pipe";
    case MessageType::ResetAndRestore: return "reset and restore";
    case MessageType::AdminMenuRequest: return "admin document request";
    case MessageType::AdminMenu: return "admin document";
    case MessageType::RemoteCommand: return "remote command";
    case MessageType::RemoteCommandReply: return "remote command output";
    case MessageType::DirectControl: return "direct control";
    case MessageType::DirectControlReply: return "direct control reply";
    case MessageType::IgnoreDevice: return "ignore device";
    case MessageType::AddReverseClient: return "add reverse client";
    case MessageType::RemoveReverseClient: return "remove reverse client";
    case MessageType::ReverseClientListRequest: return "reverse client list request";
    case MessageType::ReverseClientList: return "reverse client list";
    case MessageType::DevicePassword: return "device password";
    case MessageType::DevicePasswordReply: return "device password answer";
    case MessageType::NoOperation: return "no operation";
    case MessageType::SetAdminPassword: return "set admin password";
    case MessageType::AllocStreams: return "allocate streams";
    case MessageType::AllocStreamsReply: return "allocate streams reply";
    case MessageType::FreeStreams: return "free streams";
    case MessageType::FreeStreamsReply: return "free streams reply";
    case MessageType::StreamTransfer: return "bulk stream transfer";
    case MessageType::RelaySwitch: return "relay switch";
    case MessageType::IsoPackedReply: return "packed isochronous reply";
    case MessageType::IsoPackedTransfer: return "packed isochronous transfer";
    case MessageType::IgnoredListRequest: return "ignore list request";
    case MessageType::IgnoredList: return "ignore list";
    case MessageType::UnignoreDevice: return "unignore device";
    case MessageType::TimeBound: return "time bound";
    case MessageType::TimeBoundReply: return "time bound reply";
    case MessageType::ClaimPort: return "claim port";
    case MessageType::ReleasePort: return "release port";
    case MessageType::TimeIdle: return "time idle";
    case MessageType::TimeIdleReply: return "time idle reply";
    case MessageType::AutoprobeOff: return "autoprobe off";
    case MessageType::AutoprobeOn: return "autoprobe on";
    case MessageType::CapableClientsRequest: return "capable clients request";
    case MessageType::CapableClients: return "capable clients";
    case MessageType::ForwardById: return "forward by id";
  }
  return nullptr;
}

}  // namespace qv
