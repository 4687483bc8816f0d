// What the network layer shows the user while it works. The layer only reports; the caller gives
// it the functions that draw (the product's three-row dialog, boot/ProgressDialog.h). A member left
// NULL, or no interface at all, shows nothing of that kind.
#pragma once

#include "Uefi.h"

struct NETWORK_PROGRESS {
  VOID *Context;
  // A download's request is about to go out; Start is the clock's reading then.
  VOID (*DownloadStarted)(VOID *Context, const EFI_TIME *Start);
  // The bar starts empty, at 0 %; also when the clock could not be read.
  VOID (*BarStarted)(VOID *Context);
  // Percent of the file is in (0..100); the bar never shrinks.
  VOID (*BarAdvanced)(VOID *Context, UINTN Percent);
  // Another second passed while the first answer is awaited.
  VOID (*StillWaiting)(VOID *Context);
  // The whole file is in; End is the clock's reading then.
  VOID (*DownloadCompleted)(VOID *Context, const EFI_TIME *End);
  // The download is over, whichever way it ended: what was held for showing it is released.
  VOID (*DownloadEnded)(VOID *Context);
  // DHCP countdown: Kind [Name] waits Remaining more seconds for an address.
  VOID (*AwaitingAddress)(VOID *Context, const CHAR16 *Kind, const CHAR16 *Name, INT32 Remaining);
};
