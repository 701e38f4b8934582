#pragma once
// Values of USB itself (the standard requests and descriptors, and the hub class), shared by the
// daemon and the client. Header only, so that the client uses it without linking the daemon.

#include <cstddef>
#include <cstdint>

namespace qv {

// Bit 7 of an endpoint address and of bmRequestType: the data goes from the device to the host.
inline constexpr std::uint8_t kUsbDirIn = 0x80;

// bmRequestType: the request's type (bits 5-6) and recipient (bits 0-4).
inline constexpr std::uint8_t kUsbTypeStandard = 0x00, kUsbTypeClass = 0x20;
inline constexpr std::uint8_t kUsbRecipientDevice = 0x00, kUsbRecipientInterface = 0x01,
                              kUsbRecipientEndpoint = 0x02, kUsbRecipientOther = 0x03;

// bRequest of the standard requests (the hub class uses the same numbers for its features).
inline constexpr std::uint8_t kUsbClearFeature = 1, kUsbSetFeature = 3, kUsbGetDescriptor = 6,
                              kUsbSetConfiguration = 9, kUsbSetInterface = 11;

// Feature selectors: of an endpoint, and of a hub port.
inline constexpr std::uint16_t kUsbEndpointHalt = 0, kUsbPortPower = 8;

// bDescriptorType.
inline constexpr std::uint8_t kUsbDescDevice = 1, kUsbDescConfiguration = 2, kUsbDescInterface = 4,
                              kUsbDescEndpoint = 5, kUsbDescBos = 0x0f, kUsbDescHub = 0x29,
                              kUsbDescSuperSpeedHub = 0x2a, kUsbDescSuperSpeedCompanion = 0x30;

inline constexpr std::size_t kUsbDeviceDescriptorLength = 18;

// bDeviceClass of a hub.
inline constexpr std::uint8_t kUsbClassHub = 9;

// wValue of GET_DESCRIPTOR: the type in the high byte, the index in the low one.
constexpr std::uint16_t usbDescriptorValue(std::uint8_t type, std::uint8_t index = 0) {
  return std::uint16_t(type << 8 | index);
}

}  // namespace qv
