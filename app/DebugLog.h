// The diagnostic log on a USB stick holding \OrvaneLog (boot.log).
#pragma once

#include "Uefi.h"

// TRUE until start-up finds no USB volume with the log folder.
extern BOOLEAN gDebugLogging;

// Formats one entry (PrintLib conventions) and adds it to the log file.
VOID DebugLogPrint(const CHAR16 *Format, ...);
// A titled hex dump of Size bytes, one entry per cell.
VOID DebugLogHexDump(const CHAR16 *Title, const VOID *Data, UINTN Size);
// TRUE when the chain holds a USB messaging node.
BOOLEAN IsUsbDevicePath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);

// Costs nothing while logging is off: the arguments are not even evaluated.
#define DEBUG_LOG(...)          \
  do {                          \
    if (gDebugLogging) {        \
      DebugLogPrint(__VA_ARGS__); \
    }                           \
  } while (0)
