// The diagnostic log as every layer writes to it. The application core decides where the entries
// go (app/DebugLog.cpp: a USB stick holding \OrvaneLog) and whether logging is on at all.
#pragma once

#include "Uefi.h"

// TRUE until start-up finds no USB volume with the log folder.
extern BOOLEAN gDebugLogging;

// Formats one entry (PrintLib conventions) and adds it to the log file.
VOID DebugLogPrint(const CHAR16 *Format, ...);
// A titled hex dump of Size bytes, one entry per cell.
VOID DebugLogHexDump(const CHAR16 *Title, const VOID *Data, UINTN Size);

// Costs nothing while logging is off: the arguments are not even evaluated.
#define DEBUG_LOG(...)          \
  do {                          \
    if (gDebugLogging) {        \
      DebugLogPrint(__VA_ARGS__); \
    }                           \
  } while (0)
