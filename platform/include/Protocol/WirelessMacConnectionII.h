// EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL: only its presence on a NIC handle is used (Wi-Fi or not).
#pragma once

#include "Uefi/UefiBaseType.h"

#define EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL_GUID \
  {0x1b0fb9bf, 0x699d, 0x4fdd, {0xa7, 0xc3, 0x25, 0x46, 0x68, 0x1b, 0xf6, 0x3b}}
inline EFI_GUID gEfiWiFi2ProtocolGuid = EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL_GUID;
