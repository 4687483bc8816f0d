// The variable that holds the CA certificates the firmware's TLS layer checks servers against.
#pragma once

#include "Uefi/UefiBaseType.h"

#define EFI_TLS_CA_CERTIFICATE_GUID \
  {0xfd2340d0, 0x3dab, 0x4349, {0xa6, 0xc7, 0x3b, 0x4f, 0x12, 0xb4, 0x8e, 0xae}}
inline EFI_GUID gEfiTlsCaCertificateGuid = EFI_TLS_CA_CERTIFICATE_GUID;

// Its name; the data is one or more EFI_SIGNATURE_LISTs of EFI_CERT_X509_GUID entries.
#define EFI_TLS_CA_CERTIFICATE_VARIABLE u"TlsCaCertificate"
