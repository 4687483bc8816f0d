// The platform's TLS CA as the test programs provision it (the QEMU launcher, the network
// download): what a firmware team puts on the machines, and QEMU's firmware lacks. The
// firmware's TLS layer reads the variable on every new connection.
// Header-only, as each program links differently; never part of the product.
#pragma once

#include "Guid/ImageAuthentication.h"
#include "Guid/TlsAuthentication.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Library/UefiRuntimeServicesTableLib.h"
#include "Uefi.h"

namespace testprogram {

// The owner of the rig's entry; any GUID will do for the firmware.
inline EFI_GUID gRigCaOwnerGuid = {0x6f7e2a10, 0x51c3, 0x4d0b, {0x9a, 0x44, 0x0e, 0x3d, 0x5b, 0x71, 0x22, 0x90}};

// Sets TlsCaCertificate to one EFI_SIGNATURE_LIST of EFI_CERT_X509_GUID with one entry, the
// DER certificate Der, with the attributes a platform gives the variable (non-volatile, boot
// services only).
inline EFI_STATUS ProvisionTlsCa(const UINT8 *Der, UINTN DerSize) {
  if (Der == nullptr || DerSize == 0 || DerSize > MAX_UINT32 - sizeof(EFI_SIGNATURE_LIST) - sizeof(EFI_GUID)) {
    return EFI_INVALID_PARAMETER;
  }
  const UINTN ListSize = sizeof(EFI_SIGNATURE_LIST) + sizeof(EFI_GUID) + DerSize;
  UINT8 *List = nullptr;
  EFI_STATUS Status = gBS->AllocatePool(EfiBootServicesData, ListSize, reinterpret_cast<VOID **>(&List));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_SIGNATURE_LIST Header = {};
  Header.SignatureType = gEfiCertX509Guid;
  Header.SignatureListSize = static_cast<UINT32>(ListSize);
  Header.SignatureHeaderSize = 0;
  Header.SignatureSize = static_cast<UINT32>(sizeof(EFI_GUID) + DerSize);
  gBS->CopyMem(List, &Header, sizeof(Header));
  gBS->CopyMem(List + sizeof(Header), &gRigCaOwnerGuid, sizeof(EFI_GUID));
  gBS->CopyMem(List + sizeof(Header) + sizeof(EFI_GUID), const_cast<UINT8 *>(Der), DerSize);
  Status = gRT->SetVariable(const_cast<CHAR16 *>(EFI_TLS_CA_CERTIFICATE_VARIABLE), &gEfiTlsCaCertificateGuid,
                            EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, ListSize, List);
  gBS->FreePool(List);
  return Status;
}

}  // namespace testprogram
