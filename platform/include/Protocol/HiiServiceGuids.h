// GUIDs of the HII config routing, font and image protocols. The entry point
// looks them up as the firmware's HII library does; nothing calls them.
#pragma once

#include "Uefi/UefiBaseType.h"

#define EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID \
  {0x587e72d7, 0xcc50, 0x4f79, {0x82, 0x09, 0xca, 0x29, 0x1f, 0xc1, 0xa1, 0x0f}}
#define EFI_HII_FONT_PROTOCOL_GUID \
  {0xe9ca4775, 0x8657, 0x47fc, {0x97, 0xe7, 0x7e, 0xd6, 0x5a, 0x08, 0x43, 0x24}}
#define EFI_HII_IMAGE_PROTOCOL_GUID \
  {0x31a6406a, 0x6bdf, 0x4e46, {0xb2, 0xa2, 0xeb, 0xaa, 0x89, 0xc4, 0x09, 0x20}}
inline EFI_GUID gEfiHiiConfigRoutingProtocolGuid = EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID;
inline EFI_GUID gEfiHiiFontProtocolGuid = EFI_HII_FONT_PROTOCOL_GUID;
inline EFI_GUID gEfiHiiImageProtocolGuid = EFI_HII_IMAGE_PROTOCOL_GUID;
