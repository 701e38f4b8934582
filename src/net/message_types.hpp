#pragma once
// The protocol's vocabulary: every message type the server and the `qvusb` client exchange, by
// name. Handler registrations, replies, notices and tests name these, never bare numbers.

#include <cstdint>

namespace qv {

enum class MessageType : std::uint8_t {
  Hello = 0,                 // client hello / server information request
  ServerInfo = 1,            // server information
  Echo = 2,
  UnbindNotice = 7,          // device unbound (1) or taken by another client (2)
  DeviceListRequest = 9,
  BareAck = 10,
  BareAckReply = 11,
  Ping = 12,
  ControlTransfer = 13,
  ControlReply = 14,
  Liveness = 15,
  DeviceDescription = 16,    // also the device state notice
  EchoReply = 17,
  BulkTransfer = 18,         // bulk or interrupt
  BulkReply = 19,
  PortStatusRequest = 20,
  PortStatusReply = 21,
  ResetDevice = 22,
  ResetReply = 23,
  ErrorText = 24,            // text notice for the user
  BindRequest = 25,
  ClearHalt = 26,
  ClearHaltReply = 27,
  ResetEndpoint = 28,
  ResetEndpointReply = 29,
  AbortEndpoint = 30,
  AbortEndpointReply = 31,
  ResetPipeReply = 32,
  FixedAnswerRequest = 33,
  FixedAnswer = 34,
  UnbindRequest = 35,
  IsoTransfer = 36,
  IsoReply = 37,
  BindReply = 39,
  Rename = 40,
  ServerInfoChanged = 41,
  SetNickname = 42,
  ForwardByUuid = 45,
  CustomEvent = 47,
  PortPower = 48,
  PortPowerReply = 49,
  ResetPipe = 50,
  ResetAndRestore = 51,
  AdminMenuRequest = 54,
  AdminMenu = 55,
  RemoteCommand = 56,
  RemoteCommandReply = 57,
  DirectControl = 59,
  DirectControlReply = 60,
  IgnoreDevice = 61,
  AddReverseClient = 62,
  RemoveReverseClient = 63,
  ReverseClientListRequest = 64,
  ReverseClientList = 65,
  DevicePassword = 66,
  DevicePasswordReply = 67,
  NoOperation = 68,
  SetAdminPassword = 69,
  AllocStreams = 70,
  AllocStreamsReply = 71,
  FreeStreams = 72,
  FreeStreamsReply = 73,
  StreamTransfer = 74,
  RelaySwitch = 75,
  IsoPackedReply = 76,
  IsoPackedTransfer = 77,
  IgnoredListRequest = 78,
  IgnoredList = 79,
  UnignoreDevice = 80,
  TimeBound = 81,
  TimeBoundReply = 82,
  ClaimPort = 83,
  ReleasePort = 84,
  TimeIdle = 85,
  TimeIdleReply = 86,
  AutoprobeOff = 87,
  AutoprobeOn = 88,
  CapableClientsRequest = 89,
  CapableClients = 90,
  ForwardById = 91,
};

constexpr std::uint8_t wire(MessageType t) { return static_cast<std::uint8_t>(t); }

// Unbind notice values.
inline constexpr std::uint32_t kUnbindNoticeUnbound = 1;
inline constexpr std::uint32_t kUnbindNoticeKicked = 2;

}  // namespace qv
