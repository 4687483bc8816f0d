// Console helpers of the demo applications: text out, load options, a key or a time-out.
#pragma once

#include "Uefi.h"
#include "Protocol/GraphicsOutput.h"
#include "Protocol/LoadedImage.h"
#include "Protocol/SimpleTextIn.h"
#include "Protocol/SimpleTextOut.h"

namespace demo {

inline VOID Out(EFI_SYSTEM_TABLE *St, const CHAR16 *Text) {
  St->ConOut->OutputString(St->ConOut, const_cast<CHAR16 *>(Text));
}

inline VOID OutNumber(EFI_SYSTEM_TABLE *St, UINT64 Value) {
  CHAR16 Digits[24];
  UINTN I = sizeof(Digits) / sizeof(Digits[0]) - 1;
  Digits[I] = 0;
  do {
    Digits[--I] = static_cast<CHAR16>(u'0' + Value % 10);
    Value /= 10;
  } while (Value != 0 && I > 0);
  Out(St, &Digits[I]);
}

// The load options as text: at most 255 characters, always terminated; "(none)" when empty.
inline VOID OutLoadOptions(EFI_HANDLE Image, EFI_SYSTEM_TABLE *St) {
  EFI_GUID Guid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  if (EFI_ERROR(St->BootServices->HandleProtocol(Image, &Guid, reinterpret_cast<VOID **>(&Loaded))) ||
      Loaded == nullptr || Loaded->LoadOptions == nullptr || Loaded->LoadOptionsSize < sizeof(CHAR16)) {
    Out(St, u"(none)");
    return;
  }
  CHAR16 Text[256];
  const CHAR16 *From = static_cast<const CHAR16 *>(Loaded->LoadOptions);
  UINTN Count = Loaded->LoadOptionsSize / sizeof(CHAR16);
  UINTN I = 0;
  for (; I < Count && I < 255 && From[I] != 0; I++) {
    Text[I] = (From[I] < 0x20) ? u'.' : From[I];
  }
  Text[I] = 0;
  Out(St, u"\"");
  Out(St, Text);
  Out(St, u"\" (");
  OutNumber(St, Loaded->LoadOptionsSize);
  Out(St, u" bytes)");
}

// The screen as the image finds it: "text mode M (CxR), graphics mode G (WxH)" ("no graphics
// output" without a display), so that a run shows what the product handed over.
inline VOID OutConsoleModes(EFI_SYSTEM_TABLE *St) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = St->ConOut;
  UINTN Columns = 0;
  UINTN Rows = 0;
  const INT32 Mode = ConOut->Mode->Mode;
  Out(St, u"text mode ");
  OutNumber(St, static_cast<UINT64>(Mode));
  if (Mode >= 0 && !EFI_ERROR(ConOut->QueryMode(ConOut, static_cast<UINTN>(Mode), &Columns, &Rows))) {
    Out(St, u" (");
    OutNumber(St, Columns);
    Out(St, u"x");
    OutNumber(St, Rows);
    Out(St, u")");
  }
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = nullptr;
  if (EFI_ERROR(St->BootServices->LocateProtocol(&gEfiGraphicsOutputProtocolGuid, nullptr,
                                                 reinterpret_cast<VOID **>(&Gop))) ||
      Gop == nullptr || Gop->Mode == nullptr || Gop->Mode->Info == nullptr) {
    Out(St, u", no graphics output");
    return;
  }
  Out(St, u", graphics mode ");
  OutNumber(St, Gop->Mode->Mode);
  Out(St, u" (");
  OutNumber(St, Gop->Mode->Info->HorizontalResolution);
  Out(St, u"x");
  OutNumber(St, Gop->Mode->Info->VerticalResolution);
  Out(St, u")");
}

// Waits for a key or Seconds, whichever comes first; TRUE when a key ended the wait.
inline BOOLEAN WaitKeyOrTimeout(EFI_SYSTEM_TABLE *St, UINT64 Seconds) {
  EFI_BOOT_SERVICES *Bs = St->BootServices;
  EFI_EVENT Timer = nullptr;
  if (EFI_ERROR(Bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Timer))) {
    Bs->Stall(Seconds * 1000000);
    return FALSE;
  }
  Bs->SetTimer(Timer, TimerRelative, Seconds * 10000000ULL);
  EFI_EVENT Events[2] = {St->ConIn->WaitForKey, Timer};
  UINTN Index = 1;
  Bs->WaitForEvent(2, Events, &Index);
  Bs->CloseEvent(Timer);
  if (Index == 0) {
    EFI_INPUT_KEY Key;
    St->ConIn->ReadKeyStroke(St->ConIn, &Key);
    return TRUE;
  }
  return FALSE;
}

}  // namespace demo
