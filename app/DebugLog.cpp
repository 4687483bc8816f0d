// The diagnostic log: every entry is formatted, narrowed to 8 bits and written
// to \OrvaneLog\boot.log on the first USB volume that holds the folder.
//
// Every entry repeats the search, opens, writes and closes, so the log is
// complete on the stick whenever the machine is reset.
#include "app/DebugLog.h"

#include "app/ControllerConnect.h"

#include "Library/BaseLib.h"
#include "Library/DevicePathLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/PrintLib.h"
#include "Library/ScopeGuard.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Library/UefiLib.h"
#include "Protocol/SimpleFileSystem.h"

BOOLEAN gDebugLogging = TRUE;

namespace {

constexpr UINTN kFormatBufferBytes = 1024;  // 511 characters and the terminator
constexpr UINTN kEntryBufferBytes = 512;
constexpr UINTN kMaxEntryCharacters = 200;

const CHAR16 kLogFolder[] = u"\\OrvaneLog";
const CHAR16 kLogFile[] = u"\\OrvaneLog\\boot.log";

// Opens \OrvaneLog\boot.log on the first USB volume holding the folder; only
// the file handle stays open. NULL when no volume qualifies; *FolderSeen tells
// whether one held the folder (its file could then not be opened).
EFI_FILE_PROTOCOL *FindUsbLogFile(BOOLEAN *FolderSeen) {
  *FolderSeen = FALSE;
  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr,
                                              &HandleCount, &Handles);
  if (EFI_ERROR(Status) || Handles == nullptr) {
    return nullptr;
  }

  EFI_FILE_PROTOCOL *LogFile = nullptr;
  for (UINTN Index = 0; Index < HandleCount && LogFile == nullptr; Index++) {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = nullptr;
    Status = gBS->HandleProtocol(Handles[Index], &gEfiSimpleFileSystemProtocolGuid,
                                 reinterpret_cast<VOID **>(&FileSystem));
    if (EFI_ERROR(Status) || FileSystem == nullptr) {
      continue;
    }
    EFI_DEVICE_PATH_PROTOCOL *DevicePath = DevicePathFromHandle(Handles[Index]);
    if (DevicePath == nullptr || !IsUsbDevicePath(DevicePath)) {
      continue;
    }
    EFI_FILE_PROTOCOL *Root = nullptr;
    Status = FileSystem->OpenVolume(FileSystem, &Root);
    if (EFI_ERROR(Status) || Root == nullptr) {
      continue;
    }
    EFI_FILE_PROTOCOL *Folder = nullptr;
    Status = Root->Open(Root, &Folder, const_cast<CHAR16 *>(kLogFolder), EFI_FILE_MODE_READ, 0);
    if (EFI_ERROR(Status) || Folder == nullptr) {
      Root->Close(Root);
      continue;
    }
    *FolderSeen = TRUE;

    EFI_FILE_PROTOCOL *File = nullptr;
    Status = Root->Open(Root, &File, const_cast<CHAR16 *>(kLogFile), EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
    if (EFI_ERROR(Status)) {
      File = nullptr;
      Status = Root->Open(Root, &File, const_cast<CHAR16 *>(kLogFile),
                          EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
      if (EFI_ERROR(Status)) {
        File = nullptr;
        Print(u"\nGetUsbFileHandle Open failed\n");
      }
    }
    Folder->Close(Folder);
    Root->Close(Root);
    LogFile = File;
  }

  FreePool(Handles);
  return LogFile;
}

// The log file, as FindUsbLogFile finds it. When no USB volume holds the folder, the stick may be
// one the firmware left unconnected: the USB controllers are connected (once a run) and the
// volumes searched again.
EFI_FILE_PROTOCOL *GetUsbFileHandle(VOID) {
  BOOLEAN FolderSeen = FALSE;
  EFI_FILE_PROTOCOL *LogFile = FindUsbLogFile(&FolderSeen);
  if (LogFile == nullptr && !FolderSeen && ConnectControllersOnce(ConnectTarget::UsbStorage)) {
    LogFile = FindUsbLogFile(&FolderSeen);
  }
  return LogFile;
}

// Where the next entry goes: over the last byte of the file (the LF that ends
// the previous entry), or offset 0 of an empty file. FALSE drops the entry:
// without a known size, writing anywhere could overwrite earlier entries.
BOOLEAN PositionForNextEntry(EFI_FILE_PROTOCOL *File) {
  UINTN InfoSize = 0;
  EFI_STATUS Status = File->GetInfo(File, &gEfiFileInfoGuid, &InfoSize, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL || InfoSize < SIZE_OF_EFI_FILE_INFO) {
    return FALSE;
  }
  EFI_FILE_INFO *Info = static_cast<EFI_FILE_INFO *>(AllocateZeroPool(InfoSize));
  if (Info == nullptr) {
    return FALSE;
  }
  Status = File->GetInfo(File, &gEfiFileInfoGuid, &InfoSize, Info);
  UINT64 FileSize = Info->FileSize;
  FreePool(Info);
  if (EFI_ERROR(Status)) {
    return FALSE;
  }
  if (FileSize == 0) {
    return TRUE;
  }
  return EFI_ERROR(File->SetPosition(File, FileSize - 1)) ? FALSE : TRUE;
}

}  // namespace

BOOLEAN IsUsbDevicePath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  const EFI_DEVICE_PATH_PROTOCOL *Node = DevicePath;
  while (Node != nullptr) {
    if (Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      return FALSE;
    }
    if (Node->Type == MESSAGING_DEVICE_PATH && Node->SubType == MSG_USB_DP) {
      return TRUE;
    }
    UINTN Length = DevicePathNodeLength(Node);
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      // A malformed node would never advance the walk.
      return FALSE;
    }
    Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const UINT8 *>(Node) + Length);
  }
  return FALSE;
}

VOID DebugLogPrint(const CHAR16 *Format, ...) {
  if (!gDebugLogging) {
    return;
  }
  CHAR16 *Text = static_cast<CHAR16 *>(AllocateZeroPool(kFormatBufferBytes));
  CHAR8 *Entry = static_cast<CHAR8 *>(AllocateZeroPool(kEntryBufferBytes));
  auto Release = ScopeExit([&] {
    if (Text != nullptr) {
      FreePool(Text);
    }
    if (Entry != nullptr) {
      FreePool(Entry);
    }
  });
  if (Text == nullptr || Entry == nullptr) {
    return;
  }

  va_list Marker;
  va_start(Marker, Format);
  UnicodeVSPrint(Text, kFormatBufferBytes, Format, Marker);
  va_end(Marker);

  UINTN Length = StrnLenS(Text, kMaxEntryCharacters);
  for (UINTN Index = 0; Index < Length; Index++) {
    Entry[Index] = static_cast<CHAR8>(Text[Index] & 0xFF);
  }

  EFI_FILE_PROTOCOL *File = GetUsbFileHandle();
  if (File == nullptr) {
    return;
  }
  if (PositionForNextEntry(File)) {
    UINTN WriteSize = Length;
    File->Write(File, &WriteSize, Entry);
  }
  File->Close(File);
}

VOID DebugLogHexDump(const CHAR16 *Title, const VOID *Data, UINTN Size) {
  if (gDebugLogging != TRUE) {
    return;
  }
  // The title is written as a format of its own; it holds no conversions.
  DebugLogPrint(Title);
  const UINT8 *Bytes = static_cast<const UINT8 *>(Data);
  for (UINTN Row = 0; Row < Size; Row += 16) {
    for (UINTN Cell = 0; Cell < 16; Cell++) {
      if (Row + Cell < Size) {
        UINT32 Byte = Bytes[Row + Cell];
        // Two entries per byte: under the overwrite-the-last-byte rule the
        // second rewrites the low digit and leaves a "0" the next one replaces.
        DebugLogPrint(u" %02x", Byte);
        DebugLogPrint(u"%02x", (Byte * 16) % 256);
      } else {
        DebugLogPrint(u"   ");
      }
    }
    DebugLogPrint(u"\n");
  }
  DebugLogPrint(u"\n");
}
