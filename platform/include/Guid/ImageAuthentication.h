// Signature lists, the layout of the firmware's certificate variables (the TLS CA among them).
#pragma once

#include "Uefi/UefiBaseType.h"

#define EFI_CERT_X509_GUID \
  {0xa5c059a1, 0x94e4, 0x4aa7, {0x87, 0xb5, 0xab, 0x15, 0x5c, 0x2b, 0xf0, 0x72}}
inline EFI_GUID gEfiCertX509Guid = EFI_CERT_X509_GUID;

#pragma pack(push, 1)
// One entry of a list: its owner, then the signature itself (for X.509, the DER certificate).
typedef struct {
  EFI_GUID SignatureOwner;
  UINT8 SignatureData[1];
} EFI_SIGNATURE_DATA;

// A list of entries of one type and one size; SignatureHeaderSize bytes of type-specific
// header follow this structure, then the entries, SignatureSize bytes each.
typedef struct {
  EFI_GUID SignatureType;
  UINT32 SignatureListSize;
  UINT32 SignatureHeaderSize;
  UINT32 SignatureSize;
} EFI_SIGNATURE_LIST;
#pragma pack(pop)
static_assert(sizeof(EFI_SIGNATURE_LIST) == 28, "EFI_SIGNATURE_LIST header");
static_assert(offsetof(EFI_SIGNATURE_DATA, SignatureData) == 16, "EFI_SIGNATURE_DATA owner");
