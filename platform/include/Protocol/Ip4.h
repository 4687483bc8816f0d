// EFI_IP4_SERVICE_BINDING_PROTOCOL: marks a handle that carries an IPv4 stack.
#pragma once

#include "Protocol/ServiceBinding.h"

#define EFI_IP4_SERVICE_BINDING_PROTOCOL_GUID \
  {0xc51711e7, 0xb4bf, 0x404a, {0xbf, 0xb8, 0x0a, 0x04, 0x8e, 0xf1, 0xff, 0xe4}}
inline EFI_GUID gEfiIp4ServiceBindingProtocolGuid = EFI_IP4_SERVICE_BINDING_PROTOCOL_GUID;
