// Memory, string, device-path and console-output helpers of the test launcher.
#include "Launcher.h"
#include "Protocol/DevicePathToText.h"

// Wraps the firmware's services in small helpers for zeroed pool memory, strings, device paths and
// formatted console lines. They reach the firmware through gST and gBS, which must be set before
// the first allocation, path lookup or Say. Device paths are built in steps: MakeFilePathNode
// makes a single node, AppendNode copies it onto a path and adds the end node, and the caller
// releases each result with LauncherFree. Say formats into a fixed buffer and prints it with one
// OutputString call.
EFI_HANDLE gImageHandle = nullptr;
EFI_SYSTEM_TABLE *gST = nullptr;
EFI_BOOT_SERVICES *gBS = nullptr;
EFI_RUNTIME_SERVICES *gRT = nullptr;

// Returns zero-filled pool memory, or null when the firmware has none to give, so callers must
// check the result.
VOID *LauncherAllocate(UINTN Size) {
  VOID *Buffer = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Size, &Buffer))) {
    return nullptr;
  }
  gBS->SetMem(Buffer, Size, 0);
  return Buffer;
}

// Accepts null, which lets callers release the results of failed steps without testing them.
void LauncherFree(VOID *Buffer) {
  if (Buffer != nullptr) {
    gBS->FreePool(Buffer);
  }
}

// Copies upwards one byte at a time, so the ranges must not overlap with Destination above Source.
void CopyBytes(VOID *Destination, const VOID *Source, UINTN Length) {
  UINT8 *D = static_cast<UINT8 *>(Destination);
  const UINT8 *S = static_cast<const UINT8 *>(Source);
  for (UINTN I = 0; I < Length; I++) {
    D[I] = S[I];
  }
}

UINTN AsciiLength(const CHAR8 *Text) {
  UINTN N = 0;
  while (Text[N] != 0) {
    N++;
  }
  return N;
}

UINTN WideLength(const CHAR16 *Text) {
  UINTN N = 0;
  while (Text[N] != 0) {
    N++;
  }
  return N;
}

BOOLEAN GuidEqual(const EFI_GUID *A, const EFI_GUID *B) {
  const UINT8 *L = reinterpret_cast<const UINT8 *>(A);
  const UINT8 *R = reinterpret_cast<const UINT8 *>(B);
  for (UINTN I = 0; I < sizeof(EFI_GUID); I++) {
    if (L[I] != R[I]) {
      return FALSE;
    }
  }
  return TRUE;
}

// ---- Device paths -----------------------------------------------------------
UINTN DevicePathNodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  // The length is two bytes, low byte first, and includes the header: 0x2C, 0x01 is 300. Reading
  // bytes avoids any alignment need.
  return static_cast<UINTN>(Node->Length[0]) | (static_cast<UINTN>(Node->Length[1]) << 8);
}

BOOLEAN IsEndNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  // Both fields are compared because an end node with another subtype only separates instances of
  // a longer path.
  return Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

const EFI_DEVICE_PATH_PROTOCOL *NextNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const UINT8 *>(Node) +
                                                           DevicePathNodeLength(Node));
}

// Counts the bytes before the end node, which is left out so that AppendNode can put a new node in
// its place.
UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  UINTN Size = 0;
  // A node shorter than its header would never advance: treat it as the end.
  while (!IsEndNode(Path) && DevicePathNodeLength(Path) >= sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    Size += DevicePathNodeLength(Path);
    Path = NextNode(Path);
  }
  return Size;
}

// Builds a new path and leaves both inputs untouched. A null Path counts as empty. With 30 bytes
// of nodes in Path and a 24-byte Node, the result takes 30 + 24 + 4 = 58 bytes.
EFI_DEVICE_PATH_PROTOCOL *AppendNode(const EFI_DEVICE_PATH_PROTOCOL *Path, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  UINTN Head = Path != nullptr ? DevicePathSize(Path) : 0;
  UINTN NodeSize = DevicePathNodeLength(Node);
  UINT8 *Result = static_cast<UINT8 *>(LauncherAllocate(Head + NodeSize + END_DEVICE_PATH_LENGTH));
  if (Result == nullptr) {
    return nullptr;
  }
  if (Head != 0) {
    CopyBytes(Result, Path, Head);
  }
  CopyBytes(Result + Head, Node, NodeSize);
  EFI_DEVICE_PATH_PROTOCOL *End = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Result + Head + NodeSize);
  End->Type = END_DEVICE_PATH_TYPE;
  End->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  End->Length[0] = END_DEVICE_PATH_LENGTH;
  End->Length[1] = 0;
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Result);
}

// The name is stored with its terminator: "a.efi" takes (5 + 1) * 2 = 12 bytes, and the header
// makes the node 16. No end node follows, so the result is not a complete path until AppendNode
// has added one.
EFI_DEVICE_PATH_PROTOCOL *MakeFilePathNode(const CHAR16 *Name) {
  UINTN Bytes = (WideLength(Name) + 1) * sizeof(CHAR16);
  UINT8 *Node = static_cast<UINT8 *>(LauncherAllocate(sizeof(EFI_DEVICE_PATH_PROTOCOL) + Bytes));
  if (Node == nullptr) {
    return nullptr;
  }
  EFI_DEVICE_PATH_PROTOCOL *Header = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Node);
  UINTN Length = sizeof(EFI_DEVICE_PATH_PROTOCOL) + Bytes;
  Header->Type = MEDIA_DEVICE_PATH;
  Header->SubType = MEDIA_FILEPATH_DP;
  Header->Length[0] = static_cast<UINT8>(Length & 0xFF);
  Header->Length[1] = static_cast<UINT8>(Length >> 8);
  CopyBytes(Node + sizeof(EFI_DEVICE_PATH_PROTOCOL), Name, Bytes);
  return Header;
}

// The path returned belongs to the handle's protocol, so the caller must not free it.
EFI_DEVICE_PATH_PROTOCOL *DevicePathOf(EFI_HANDLE Handle) {
  VOID *Path = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, &Path))) {
    return nullptr;
  }
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
}

void SayDevicePath(const CHAR16 *Prefix, const EFI_DEVICE_PATH_PROTOCOL *Path) {
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *ToText = nullptr;
  CHAR16 *Text = nullptr;
  if (Path != nullptr &&
      !EFI_ERROR(gBS->LocateProtocol(&gEfiDevicePathToTextProtocolGuid, nullptr, reinterpret_cast<VOID **>(&ToText)))) {
    Text = ToText->ConvertDevicePathToText(Path, FALSE, FALSE);
  }
  Say(u"%s%s\n", Prefix, Text != nullptr ? Text : u"(no path text)");
  // The converter returns pool memory that the caller owns; null is fine here when there was no
  // text.
  LauncherFree(Text);
}

// ---- Console output ---------------------------------------------------------
static EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *mSayConsole = nullptr;

// Passing null sends output back to the system table's ConOut.
void SetSayConsole(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Console) { mSayConsole = Console; }

namespace {
struct LineBuffer {
  CHAR16 Text[512];
  UINTN Length;
  void Put(CHAR16 C) {
    // Keeps the last cell free for the terminator, so a line holds at most 511 characters and the
    // rest is dropped.
    if (Length + 1 < ARRAY_SIZE(Text)) {
      Text[Length++] = C;
    }
  }
  void PutNumber(UINT64 Value, UINT32 Base) {
    CHAR16 Digits[24];
    UINTN N = 0;
    // Digits come out lowest first and are then put in reverse: 305 is collected as 5, 0, 3. The
    // loop runs at least once so that 0 prints as "0". The largest 64-bit value needs 20 decimal
    // digits, which fits.
    do {
      UINT32 D = static_cast<UINT32>(Value % Base);
      Digits[N++] = static_cast<CHAR16>(D < 10 ? u'0' + D : u'a' + D - 10);
      Value /= Base;
    } while (Value != 0);
    while (N != 0) {
      Put(Digits[--N]);
    }
  }
};
}  // namespace

// Understands %s (CHAR16 text), %a (CHAR8 text), %d and %x. Both number forms read a UINT64 and
// print it unsigned, so callers must pass 64-bit arguments. A null string prints nothing.
void Say(const CHAR16 *Format, ...) {
  LineBuffer Line{};
  va_list Args;
  va_start(Args, Format);
  for (const CHAR16 *P = Format; *P != 0; P++) {
    if (*P == u'\n') {
      // The UEFI console moves down on a line feed without returning to the first column.
      Line.Put(u'\r');
      Line.Put(u'\n');
      continue;
    }
    if (*P != u'%' || P[1] == 0) {
      Line.Put(*P);
      continue;
    }
    P++;
    switch (*P) {
      case u's': {
        const CHAR16 *S = va_arg(Args, const CHAR16 *);
        for (; S != nullptr && *S != 0; S++) {
          Line.Put(*S);
        }
        break;
      }
      case u'a': {
        const CHAR8 *S = va_arg(Args, const CHAR8 *);
        for (; S != nullptr && *S != 0; S++) {
          // Going through UINT8 keeps a byte such as 0xE9 from being sign-extended to 0xFFE9.
          Line.Put(static_cast<CHAR16>(static_cast<UINT8>(*S)));
        }
        break;
      }
      case u'd':
        Line.PutNumber(va_arg(Args, UINT64), 10);
        break;
      case u'x':
        Line.PutNumber(va_arg(Args, UINT64), 16);
        break;
      default:
        // An unknown letter is printed without taking an argument, so "%%" gives a single percent
        // sign.
        Line.Put(*P);
        break;
    }
  }
  va_end(Args);
  Line.Text[Line.Length] = 0;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Console = mSayConsole != nullptr ? mSayConsole : gST->ConOut;
  Console->OutputString(Console, Line.Text);
}
