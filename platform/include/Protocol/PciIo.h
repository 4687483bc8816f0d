// EFI_PCI_IO_PROTOCOL: a PCI function's access; used here only to read its class code.
#pragma once

#include "Uefi/UefiBaseType.h"

#define EFI_PCI_IO_PROTOCOL_GUID \
  {0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}}
inline EFI_GUID gEfiPciIoProtocolGuid = EFI_PCI_IO_PROTOCOL_GUID;

typedef struct _EFI_PCI_IO_PROTOCOL EFI_PCI_IO_PROTOCOL;

typedef enum {
  EfiPciIoWidthUint8,
  EfiPciIoWidthUint16,
  EfiPciIoWidthUint32,
  EfiPciIoWidthUint64,
} EFI_PCI_IO_PROTOCOL_WIDTH;

typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_CONFIG)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                        UINT32 Offset, UINTN Count, VOID *Buffer);

typedef struct {
  EFI_PCI_IO_PROTOCOL_CONFIG Read;
  EFI_PCI_IO_PROTOCOL_CONFIG Write;
} EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS;

// The protocol's leading members up to its configuration-space access: nothing here reads the
// members after it.
struct _EFI_PCI_IO_PROTOCOL {
  VOID *PollMem;
  VOID *PollIo;
  VOID *Mem[2];  // Read, Write
  VOID *Io[2];   // Read, Write
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
};
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 48, "PCI I/O layout: configuration access");

// Configuration-space offset of the class code: programming interface, sub-class, base class.
#define PCI_CLASS_CODE_OFFSET 0x09
#define PCI_CLASS_NETWORK 0x02
#define PCI_CLASS_SERIAL_BUS 0x0c
#define PCI_SUBCLASS_USB 0x03
#define PCI_CLASS_WIRELESS 0x0d
