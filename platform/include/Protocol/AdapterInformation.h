// EFI_ADAPTER_INFORMATION_PROTOCOL and the media-state information block.
#pragma once

#include "Uefi/UefiBaseType.h"

// Describes the protocol through which a network adapter reports typed information blocks, and the
// one block type used for link state. A caller passes the media state GUID to GetInformation,
// reads the returned block as EFI_ADAPTER_INFO_MEDIA_STATE, and then frees it.
#define EFI_ADAPTER_INFORMATION_PROTOCOL_GUID \
  {0xE5DD1403, 0xD622, 0xC24E, {0x84, 0x88, 0xC7, 0x1B, 0x17, 0xF5, 0xE8, 0x02}}
#define EFI_ADAPTER_INFO_MEDIA_STATE_GUID \
  {0xD7C74207, 0xA831, 0x4A26, {0xB1, 0xF5, 0xD1, 0x93, 0x06, 0x5C, 0xE8, 0xB6}}
inline EFI_GUID gEfiAdapterInformationProtocolGuid = EFI_ADAPTER_INFORMATION_PROTOCOL_GUID;
inline EFI_GUID gEfiAdapterInfoMediaStateGuid = EFI_ADAPTER_INFO_MEDIA_STATE_GUID;

typedef struct _EFI_ADAPTER_INFORMATION_PROTOCOL EFI_ADAPTER_INFORMATION_PROTOCOL;

// The block is pool memory of the firmware's; the caller frees it.
typedef EFI_STATUS(EFIAPI *EFI_ADAPTER_INFO_GET_INFO)(EFI_ADAPTER_INFORMATION_PROTOCOL *This,
                                                      EFI_GUID *InformationType, VOID **InformationBlock,
                                                      UINTN *InformationBlockSize);
typedef EFI_STATUS(EFIAPI *EFI_ADAPTER_INFO_SET_INFO)(EFI_ADAPTER_INFORMATION_PROTOCOL *This,
                                                      EFI_GUID *InformationType, VOID *InformationBlock,
                                                      UINTN InformationBlockSize);
// InfoTypesBufferCount is a number of GUIDs, not a size in bytes.
typedef EFI_STATUS(EFIAPI *EFI_ADAPTER_INFO_GET_SUPPORTED_TYPES)(EFI_ADAPTER_INFORMATION_PROTOCOL *This,
                                                                 EFI_GUID **InfoTypesBuffer,
                                                                 UINTN *InfoTypesBufferCount);

// The firmware fills in this table, so the order of the members is binary interface and must not
// change.
struct _EFI_ADAPTER_INFORMATION_PROTOCOL {
  EFI_ADAPTER_INFO_GET_INFO GetInformation;
  EFI_ADAPTER_INFO_SET_INFO SetInformation;
  EFI_ADAPTER_INFO_GET_SUPPORTED_TYPES GetSupportedTypes;
};
// Three 8-byte function pointers; this fails on a 32-bit build.
static_assert(sizeof(EFI_ADAPTER_INFORMATION_PROTOCOL) == 24, "adapter information layout");

typedef struct {
  // The state of the link, separate from the status GetInformation returns: the call can succeed
  // while this holds EFI_NO_MEDIA.
  EFI_STATUS MediaState;  // EFI_SUCCESS, EFI_NO_MEDIA or EFI_NOT_READY
} EFI_ADAPTER_INFO_MEDIA_STATE;
static_assert(sizeof(EFI_ADAPTER_INFO_MEDIA_STATE) == 8, "media state block");
