// EFI_SERVICE_BINDING_PROTOCOL: the child factory every network service binding shares.
#pragma once

#include "Uefi/UefiSpec.h"

// Lets a consumer obtain its own instance of a network protocol from a shared driver: CreateChild
// yields a handle carrying the instance, and DestroyChild must later be given that handle to
// release it.
typedef struct _EFI_SERVICE_BINDING_PROTOCOL EFI_SERVICE_BINDING_PROTOCOL;

// Set *ChildHandle to NULL to get a new handle; otherwise the protocol is added to the handle
// passed in.
typedef EFI_STATUS(EFIAPI *EFI_SERVICE_BINDING_CREATE_CHILD)(EFI_SERVICE_BINDING_PROTOCOL *This,
                                                              EFI_HANDLE *ChildHandle);
typedef EFI_STATUS(EFIAPI *EFI_SERVICE_BINDING_DESTROY_CHILD)(EFI_SERVICE_BINDING_PROTOCOL *This,
                                                               EFI_HANDLE ChildHandle);

struct _EFI_SERVICE_BINDING_PROTOCOL {
  EFI_SERVICE_BINDING_CREATE_CHILD CreateChild;
  EFI_SERVICE_BINDING_DESTROY_CHILD DestroyChild;
};
static_assert(offsetof(EFI_SERVICE_BINDING_PROTOCOL, DestroyChild) == 8, "service binding layout");
static_assert(sizeof(EFI_SERVICE_BINDING_PROTOCOL) == 16, "service binding layout");
