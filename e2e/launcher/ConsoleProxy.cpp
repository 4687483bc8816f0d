// A text-output protocol that forwards to the firmware's consoles and offers the text mode 5
// (and a 170x40 mode) that this firmware's ConOut lacks; it becomes gST->ConOut for the product.
#include "Launcher.h"
#include "TestProgram.h"

namespace {

// Only the GUID is needed: the graphics console's own text output sits on the GOP handle.
EFI_GUID gGraphicsOutputGuid = {0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};
constexpr UINT8 kMsgUartDp = 0x0e;

constexpr INT32 kModeCount = 6;
constexpr INT32 kWideMode = 4;
constexpr INT32 kMode5 = 5;

struct Target {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out;
  INT32 Mode;
};

struct ProxyMode {
  BOOLEAN Supported;
  UINTN Columns;
  UINTN Rows;
  Target Primary;  // draws the screen; its status is the proxy's status
  Target Mirror;   // best-effort copy (the serial side of the wide mode), may be empty
};

ProxyMode mModes[kModeCount];
INT32 mCurrent;
EFI_SIMPLE_TEXT_OUTPUT_MODE mMode;
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL mProxy;
EFI_HANDLE mProxyHandle;
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *mReal;
EFI_HANDLE mRealHandle;
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *mGraphics;
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *mSerial;

const Target &Primary() { return mModes[mCurrent].Primary; }
const Target &Mirror() { return mModes[mCurrent].Mirror; }

void Sync() {
  const EFI_SIMPLE_TEXT_OUTPUT_MODE *From = Primary().Out->Mode;
  mMode.Mode = mCurrent;
  mMode.Attribute = From->Attribute;
  mMode.CursorColumn = From->CursorColumn;
  mMode.CursorRow = From->CursorRow;
  mMode.CursorVisible = From->CursorVisible;
}

void UpdateSystemTable(EFI_HANDLE Handle, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut) {
  gST->ConOut = ConOut;
  gST->ConsoleOutHandle = Handle;
  UINT32 Crc = 0;
  gST->Hdr.CRC32 = 0;
  gBS->CalculateCrc32(gST, gST->Hdr.HeaderSize, &Crc);
  gST->Hdr.CRC32 = Crc;
}

EFI_STATUS EFIAPI ProxyReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  // The splitter resets every console and goes back to mode 0, which is the proxy's mode 0.
  EFI_STATUS Status = mReal->Reset(mReal, ExtendedVerification);
  mCurrent = 0;
  Sync();
  return Status;
}

EFI_STATUS EFIAPI ProxyOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) {
  EFI_STATUS Status = Primary().Out->OutputString(Primary().Out, String);
  if (Mirror().Out != nullptr) {
    Mirror().Out->OutputString(Mirror().Out, String);
  }
  Sync();
  return Status;
}

EFI_STATUS EFIAPI ProxyTestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) {
  return Primary().Out->TestString(Primary().Out, String);
}

EFI_STATUS EFIAPI ProxyQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber, UINTN *Columns,
                                 UINTN *Rows) {
  if (ModeNumber >= static_cast<UINTN>(kModeCount) || !mModes[ModeNumber].Supported) {
    return EFI_UNSUPPORTED;
  }
  if (Columns == nullptr || Rows == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Columns = mModes[ModeNumber].Columns;
  *Rows = mModes[ModeNumber].Rows;
  return EFI_SUCCESS;
}

// The wide mode drives the graphics console directly, behind the splitter's back: the splitter
// still holds the mode it had before, and setting that mode again would only clear the screen,
// leaving the graphics console in 170x40. So leaving the wide mode first puts the graphics console
// into the mode of the size the splitter is about to show, as a console of the machine would be.
INT32 FindMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out, UINTN Columns, UINTN Rows);

EFI_STATUS LeaveWideMode(UINTN Columns, UINTN Rows) {
  if (mCurrent != kWideMode || mGraphics == nullptr) {
    return EFI_SUCCESS;
  }
  INT32 Mode = FindMode(mGraphics, Columns, Rows);
  return Mode < 0 ? EFI_UNSUPPORTED : mGraphics->SetMode(mGraphics, static_cast<UINTN>(Mode));
}

EFI_STATUS EFIAPI ProxySetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber) {
  if (ModeNumber >= static_cast<UINTN>(kModeCount) || !mModes[ModeNumber].Supported) {
    return EFI_UNSUPPORTED;
  }
  // Whatever the firmware's consoles answer is the product's to handle (after a GOP mode switch
  // the graphics console refuses SetMode): nothing here puts the display back.
  const ProxyMode &Next = mModes[ModeNumber];
  EFI_STATUS Status = EFI_SUCCESS;
  if (Next.Primary.Out == mReal) {
    Status = LeaveWideMode(Next.Columns, Next.Rows);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  Status = Next.Primary.Out->SetMode(Next.Primary.Out, Next.Primary.Mode);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Next.Mirror.Out != nullptr) {
    Next.Mirror.Out->SetMode(Next.Mirror.Out, Next.Mirror.Mode);
  }
  mCurrent = static_cast<INT32>(ModeNumber);
  Sync();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ProxySetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute) {
  EFI_STATUS Status = Primary().Out->SetAttribute(Primary().Out, Attribute);
  if (Mirror().Out != nullptr) {
    Mirror().Out->SetAttribute(Mirror().Out, Attribute);
  }
  Sync();
  return Status;
}

BOOLEAN mStampScreenClear = FALSE;

EFI_STATUS EFIAPI ProxyClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  if (mStampScreenClear) {
    mStampScreenClear = FALSE;
    Say(u"LAUNCHER: ticks at the first screen clear %d\n", testprogram::Counter());
  }
  EFI_STATUS Status = Primary().Out->ClearScreen(Primary().Out);
  if (Mirror().Out != nullptr) {
    Mirror().Out->ClearScreen(Mirror().Out);
  }
  Sync();
  return Status;
}

EFI_STATUS EFIAPI ProxySetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column, UINTN Row) {
  EFI_STATUS Status = Primary().Out->SetCursorPosition(Primary().Out, Column, Row);
  if (Mirror().Out != nullptr) {
    Mirror().Out->SetCursorPosition(Mirror().Out, Column, Row);
  }
  Sync();
  return Status;
}

EFI_STATUS EFIAPI ProxyEnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible) {
  EFI_STATUS Status = Primary().Out->EnableCursor(Primary().Out, Visible);
  if (Mirror().Out != nullptr) {
    Mirror().Out->EnableCursor(Mirror().Out, Visible);
  }
  Sync();
  return Status;
}

BOOLEAN HasUartNode(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  for (; Path != nullptr && !IsEndNode(Path) && DevicePathNodeLength(Path) >= sizeof(EFI_DEVICE_PATH_PROTOCOL);
       Path = NextNode(Path)) {
    if (Path->Type == MESSAGING_DEVICE_PATH && Path->SubType == kMsgUartDp) {
      return TRUE;
    }
  }
  return FALSE;
}

// The graphics console's and the serial terminal's own text outputs (the splitter's children).
void FindConsoles(EFI_HANDLE *GraphicsHandle) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (!EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gGraphicsOutputGuid, nullptr, &Count, &Handles))) {
    for (UINTN I = 0; I < Count && mGraphics == nullptr; I++) {
      VOID *Out = nullptr;
      if (!EFI_ERROR(gBS->HandleProtocol(Handles[I], &gEfiSimpleTextOutProtocolGuid, &Out))) {
        mGraphics = static_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *>(Out);
        *GraphicsHandle = Handles[I];
      }
    }
    gBS->FreePool(Handles);
  }
  Count = 0;
  Handles = nullptr;
  if (!EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleTextOutProtocolGuid, nullptr, &Count, &Handles))) {
    for (UINTN I = 0; I < Count && mSerial == nullptr; I++) {
      VOID *Out = nullptr;
      if (Handles[I] == mRealHandle || Handles[I] == *GraphicsHandle || !HasUartNode(DevicePathOf(Handles[I])) ||
          EFI_ERROR(gBS->HandleProtocol(Handles[I], &gEfiSimpleTextOutProtocolGuid, &Out))) {
        continue;
      }
      mSerial = static_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *>(Out);
    }
    gBS->FreePool(Handles);
  }
}

INT32 FindMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out, UINTN Columns, UINTN Rows) {
  for (INT32 K = 0; Out != nullptr && K < Out->Mode->MaxMode; K++) {
    UINTN C = 0;
    UINTN R = 0;
    if (!EFI_ERROR(Out->QueryMode(Out, K, &C, &R)) && C == Columns && R == Rows) {
      return K;
    }
  }
  return -1;
}

// The serial terminal's widest mode, for mirroring the wide mode.
INT32 WidestMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out) {
  INT32 Best = 0;
  UINTN BestColumns = 0;
  for (INT32 K = 0; K < Out->Mode->MaxMode; K++) {
    UINTN C = 0;
    UINTN R = 0;
    if (!EFI_ERROR(Out->QueryMode(Out, K, &C, &R)) && C > BestColumns) {
      Best = K;
      BestColumns = C;
    }
  }
  return Best;
}

}  // namespace

EFI_STATUS InstallConsoleProxy(const LAUNCHER_OPTIONS *Options) {
  if (!Options->ConsoleProxy) {
    Say(u"LAUNCHER: console: firmware ConOut as it is (no mode 5)\n");
    return EFI_SUCCESS;
  }
  mReal = gST->ConOut;
  mRealHandle = gST->ConsoleOutHandle;
  EFI_HANDLE GraphicsHandle = nullptr;
  FindConsoles(&GraphicsHandle);

  // Modes 0..MaxMode-1 of ConOut keep their numbers and sizes, so the start-up mode means the same.
  INT32 RealModes = mReal->Mode->MaxMode < kWideMode ? mReal->Mode->MaxMode : kWideMode;
  for (INT32 K = 0; K < RealModes; K++) {
    ProxyMode &M = mModes[K];
    M.Primary = {mReal, K};
    M.Supported = !EFI_ERROR(mReal->QueryMode(mReal, K, &M.Columns, &M.Rows));
  }

  INT32 Wide = Options->WideMode ? FindMode(mGraphics, 170, 40) : -1;
  if (Wide >= 0) {
    mModes[kWideMode] = {TRUE, 170, 40, {mGraphics, Wide}, {mSerial, mSerial != nullptr ? WidestMode(mSerial) : 0}};
  }

  INT32 Real5 = FindMode(mReal, Options->Mode5Columns, Options->Mode5Rows);
  if (Real5 < 0) {
    Say(u"LAUNCHER: ERROR: ConOut has no %dx%d mode to show as mode 5\n", static_cast<UINT64>(Options->Mode5Columns),
        static_cast<UINT64>(Options->Mode5Rows));
    return EFI_UNSUPPORTED;
  }
  mModes[kMode5] = {TRUE, Options->Mode5Columns, Options->Mode5Rows, {mReal, Real5}, {nullptr, 0}};

  mCurrent = mReal->Mode->Mode >= 0 && mReal->Mode->Mode < RealModes ? mReal->Mode->Mode : 0;
  mMode.MaxMode = kModeCount;
  Sync();
  mProxy = {ProxyReset,     ProxyOutputString,  ProxyTestString,        ProxyQueryMode,    ProxySetMode,
            ProxySetAttribute, ProxyClearScreen, ProxySetCursorPosition, ProxyEnableCursor, &mMode};

  mProxyHandle = nullptr;
  EFI_STATUS Status =
      gBS->InstallProtocolInterface(&mProxyHandle, &gEfiSimpleTextOutProtocolGuid, EFI_NATIVE_INTERFACE, &mProxy);
  if (EFI_ERROR(Status)) {
    Say(u"LAUNCHER: ERROR: console proxy install [%x]\n", Status);
    return Status;
  }
  SetSayConsole(mReal);
  UpdateSystemTable(mProxyHandle, &mProxy);
  Say(u"LAUNCHER: console: mode 5 = %dx%d on ConOut mode %d; 170x40 %s; current mode %d\n",
      static_cast<UINT64>(Options->Mode5Columns), static_cast<UINT64>(Options->Mode5Rows),
      static_cast<UINT64>(Real5), Wide >= 0 ? u"as mode 4" : u"not offered", static_cast<UINT64>(mCurrent));
  return EFI_SUCCESS;
}

void RemoveConsoleProxy(void) {
  if (mProxyHandle == nullptr) {
    return;
  }
  LeaveWideMode(mModes[0].Columns, mModes[0].Rows);
  UpdateSystemTable(mRealHandle, mReal);
  gBS->UninstallProtocolInterface(mProxyHandle, &gEfiSimpleTextOutProtocolGuid, &mProxy);
  mProxyHandle = nullptr;
  SetSayConsole(nullptr);
}

void StampFirstScreenClear(void) { mStampScreenClear = TRUE; }
