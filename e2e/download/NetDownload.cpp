// Test-only EFI program: downloads through the product's own network code on the firmware.
//
// It links the product's objects (interface discovery, the DHCP bring-up the boot sequences
// share, the download records, FileDownloader, the dialog they draw into, the crypt layer) and
// runs them the way a boot sequence does, then reports what arrived as "download-e2e: ..." lines
// on the console and shuts the machine down. What it prepares first is what a real machine
// would have and QEMU's firmware lacks: connected controllers, optionally a Wi-Fi mark on the
// NIC (an EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL instance, of which only the presence counts)
// and optionally an enrolled TLS CA certificate.
//
// Load options (QEMU -append), blank-separated key=value:
//   url=URL       what to fetch (required); split at its last "/" into base URL and file name;
//                 up to four url= are fetched in order, each into its own record
//   host=NAME     Host header value for every URL (default: each URL's host without the port)
//   wifi=on       install the wireless protocol on every NIC handle before discovery
//   ca=initrd     enrol the DER certificate in QEMU's loader file "initrd" as the TLS CA
//   repeat=N      download N times, each into a fresh record (default 1)
//   resume=N      after a failure that left part of the file, resume up to N times (as the
//                 recovery sequence does: not after ErrorCode 7 or 9); default 0
// The firmware appends "initrd=initrd" when QEMU has -initrd; that key is ignored.
#include "Library/BaseCryptLib.h"
#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Library/UefiLib.h"
#include "Library/UefiRuntimeServicesTableLib.h"
#include "Protocol/Ip4.h"
#include "Protocol/WirelessMacConnectionII.h"
#include "TestBringUp.h"
#include "TestProgram.h"
#include "TlsCaVariable.h"
#include "Uefi.h"
#include "app/DebugLog.h"
#include "app/StartupProbes.h"
#include "boot/NetworkBringUp.h"
#include "boot/ProgressDialog.h"
#include "net/DownloadRecords.h"
#include "net/FileDownloader.h"
#include "net/NetworkInterface.h"
#include "ui/Dialog.h"

namespace {

constexpr UINTN kTextMax = 200;
constexpr UINTN kMaxTargets = 4;
constexpr UINTN kCaMaxBytes = 16384;

// ---- options ----------------------------------------------------------------

struct TARGET {
  CHAR16 BaseUrl[kTextMax];   // up to and including the last "/"
  CHAR16 FileName[kTextMax];
  CHAR8 Host[kTextMax];
};

struct OPTIONS {
  TARGET Targets[kMaxTargets];
  UINT32 TargetCount;
  BOOLEAN Wifi;
  BOOLEAN EnrolCa;
  UINT32 Repeat;
  UINT32 Resume;
};

OPTIONS gOptions;

BOOLEAN KeyIs(const CHAR16 *Key, UINTN KeyLength, const CHAR16 *Name) {
  UINTN Index = 0;
  for (; Index < KeyLength; Index++) {
    if (Name[Index] != Key[Index]) {
      return FALSE;
    }
  }
  return Name[Index] == 0;
}

BOOLEAN ValueIs(const CHAR16 *Value, UINTN Length, const CHAR16 *Literal) { return KeyIs(Value, Length, Literal); }

// A decimal count of at most 1000.
BOOLEAN ParseCount(const CHAR16 *Value, UINTN Length, UINT32 *Count) {
  *Count = 0;
  if (Length == 0) {
    return FALSE;
  }
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Value[Index] < u'0' || Value[Index] > u'9' || *Count > 100) {
      return FALSE;
    }
    *Count = *Count * 10 + (Value[Index] - u'0');
  }
  return *Count <= 1000;
}

// Splits the URL and derives the default Host value (the authority without its port).
BOOLEAN SetUrl(TARGET *Target, const CHAR16 *Value, UINTN Length) {
  if (Length == 0 || Length >= kTextMax) {
    return FALSE;
  }
  UINTN LastSlash = Length;
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Value[Index] == u'/') {
      LastSlash = Index;
    }
  }
  if (LastSlash == Length || LastSlash + 1 == Length) {
    return FALSE;  // no file name
  }
  for (UINTN Index = 0; Index <= LastSlash; Index++) {
    Target->BaseUrl[Index] = Value[Index];
  }
  Target->BaseUrl[LastSlash + 1] = 0;
  UINTN Out = 0;
  for (UINTN Index = LastSlash + 1; Index < Length; Index++) {
    Target->FileName[Out++] = Value[Index];
  }
  Target->FileName[Out] = 0;

  UINTN Start = 0;
  for (UINTN Index = 0; Index + 2 < Length; Index++) {
    if (Value[Index] == u':' && Value[Index + 1] == u'/' && Value[Index + 2] == u'/') {
      Start = Index + 3;
      break;
    }
  }
  UINTN HostLength = 0;
  for (UINTN Index = Start; Index < Length && Value[Index] != u'/' && Value[Index] != u':'; Index++) {
    Target->Host[HostLength++] = static_cast<CHAR8>(Value[Index]);
  }
  Target->Host[HostLength] = 0;
  return HostLength != 0;
}

BOOLEAN ParseOptions(const CHAR16 *Text, UINTN Characters) {
  gOptions = OPTIONS();
  gOptions.Repeat = 1;
  BOOLEAN HaveHost = FALSE;
  CHAR8 Host[kTextMax] = {};
  const CHAR16 *Token = nullptr;
  UINTN Length = 0;
  for (UINTN Index = 0; testprogram::NextToken(Text, Characters, &Index, &Token, &Length);) {
    UINTN Equals = 0;
    while (Equals < Length && Token[Equals] != u'=') {
      Equals++;
    }
    if (Equals == Length) {
      Print(u"\r\ndownload-e2e: ERROR: option without a value\r\n");
      return FALSE;
    }
    const CHAR16 *Value = Token + Equals + 1;
    UINTN ValueLength = Length - Equals - 1;
    if (KeyIs(Token, Equals, u"url")) {
      if (gOptions.TargetCount == kMaxTargets ||
          !SetUrl(&gOptions.Targets[gOptions.TargetCount++], Value, ValueLength)) {
        Print(u"\r\ndownload-e2e: ERROR: bad url\r\n");
        return FALSE;
      }
    } else if (KeyIs(Token, Equals, u"host")) {
      if (ValueLength == 0 || ValueLength >= kTextMax) {
        return FALSE;
      }
      for (UINTN I = 0; I < ValueLength; I++) {
        Host[I] = static_cast<CHAR8>(Value[I]);
      }
      Host[ValueLength] = 0;
      HaveHost = TRUE;
    } else if (KeyIs(Token, Equals, u"wifi")) {
      gOptions.Wifi = ValueIs(Value, ValueLength, u"on");
    } else if (KeyIs(Token, Equals, u"ca")) {
      if (!ValueIs(Value, ValueLength, u"initrd")) {
        Print(u"\r\ndownload-e2e: ERROR: ca takes only initrd\r\n");
        return FALSE;
      }
      gOptions.EnrolCa = TRUE;
    } else if (KeyIs(Token, Equals, u"repeat")) {
      if (!ParseCount(Value, ValueLength, &gOptions.Repeat) || gOptions.Repeat == 0) {
        Print(u"\r\ndownload-e2e: ERROR: bad repeat\r\n");
        return FALSE;
      }
    } else if (KeyIs(Token, Equals, u"resume")) {
      if (!ParseCount(Value, ValueLength, &gOptions.Resume)) {
        Print(u"\r\ndownload-e2e: ERROR: bad resume\r\n");
        return FALSE;
      }
    } else if (!KeyIs(Token, Equals, u"initrd")) {
      Print(u"\r\ndownload-e2e: ERROR: unknown option\r\n");
      return FALSE;
    }
  }
  for (UINT32 Index = 0; HaveHost && Index < gOptions.TargetCount; Index++) {
    CopyMem(gOptions.Targets[Index].Host, Host, sizeof(Host));
  }
  if (gOptions.TargetCount == 0) {
    Print(u"\r\ndownload-e2e: ERROR: url= is required\r\n");
    return FALSE;
  }
  return TRUE;
}

// ---- time -------------------------------------------------------------------

using testprogram::Counter;
using testprogram::MillisecondsSince;

// ---- firmware preparation ---------------------------------------------------

EFI_STATUS EFIAPI NoWirelessService() { return EFI_UNSUPPORTED; }

// The three operations of the wireless MAC connection II protocol; nothing calls them.
struct WIRELESS_MARK {
  EFI_STATUS(EFIAPI *GetNetworks)();
  EFI_STATUS(EFIAPI *ConnectNetwork)();
  EFI_STATUS(EFIAPI *DisconnectNetwork)();
};
WIRELESS_MARK gWirelessMark = {NoWirelessService, NoWirelessService, NoWirelessService};

VOID MarkNicsWireless() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status =
      gBS->LocateHandleBuffer(ByProtocol, &gEfiIp4ServiceBindingProtocolGuid, nullptr, &Count, &Handles);
  UINTN Marked = 0;
  if (!EFI_ERROR(Status)) {
    for (UINTN Index = 0; Index < Count; Index++) {
      EFI_HANDLE Handle = Handles[Index];
      if (!EFI_ERROR(gBS->InstallProtocolInterface(&Handle, &gEfiWiFi2ProtocolGuid, EFI_NATIVE_INTERFACE,
                                                   &gWirelessMark))) {
        Marked++;
      }
    }
    FreePool(Handles);
  }
  Print(u"\r\ndownload-e2e: wireless marked=%lu status=0x%lx\r\n", static_cast<UINT64>(Marked),
        static_cast<UINT64>(Status));
}

// The DER certificate in QEMU's loader file "initrd", provisioned as the platform's TLS CA.
EFI_STATUS EnrolTlsCa() {
  UINT8 *Der = nullptr;
  UINTN DerSize = 0;
  EFI_STATUS Status = testprogram::ReadImageVolumeFile(u"initrd", &Der, &DerSize);
  if (!EFI_ERROR(Status)) {
    Status = DerSize == 0 ? EFI_NOT_FOUND : DerSize > kCaMaxBytes ? EFI_BAD_BUFFER_SIZE
                                                                   : testprogram::ProvisionTlsCa(Der, DerSize);
  }
  Print(u"\r\ndownload-e2e: ca bytes=%lu status=0x%lx\r\n", static_cast<UINT64>(DerSize),
        static_cast<UINT64>(Status));
  if (Der != nullptr) {
    gBS->FreePool(Der);
  }
  return Status;
}

// ---- the network road of a boot sequence ------------------------------------

VOID ReportInterfaces() {
  if (PrivateIfConfig == nullptr) {
    return;
  }
  UINT64 Index = 0;
  for (LIST_ENTRY *Link = GetFirstNode(&PrivateIfConfig->Link); !IsNull(&PrivateIfConfig->Link, Link);
       Link = GetNextNode(&PrivateIfConfig->Link, Link), Index++) {
    const IFCONFIG_PRIVATE_DATA2 *Node = reinterpret_cast<const IFCONFIG_PRIVATE_DATA2 *>(Link);
    const IFCONFIG_INTERFACE2 *Interface = Node->Interface;
    if (Interface == nullptr) {
      continue;
    }
    const UINT8 *Address = Interface->IfInfo != nullptr ? Interface->IfInfo->StationAddress.Addr : nullptr;
    Print(u"\r\ndownload-e2e: interface index=%lu name=%s wireless=%u configured=%u address=%u.%u.%u.%u\r\n", Index,
          Interface->IfInfo != nullptr ? Interface->IfInfo->Name : u"", static_cast<UINT32>(Interface->IsWireless),
          static_cast<UINT32>(Node->Configured), Address != nullptr ? Address[0] : 0U,
          Address != nullptr ? Address[1] : 0U, Address != nullptr ? Address[2] : 0U,
          Address != nullptr ? Address[3] : 0U);
  }
}

// The dialog clears the caller's line buffer once it has drawn it, so what it showed is taken
// from the console: while the bring-up runs, the firmware's OutputString is hooked and the last
// text drawn in dialog row 2 is kept.
EFI_TEXT_STRING gFirmwareOutputString = nullptr;
CHAR16 gDialogRow2[DIALOG_LINE_LENGTH + 1];

BOOLEAN IsBlankText(const CHAR16 *Text) {
  for (; *Text != 0; Text++) {
    if (*Text != u' ' && *Text != u'\r' && *Text != u'\n') {
      return FALSE;
    }
  }
  return TRUE;
}

EFI_STATUS EFIAPI RecordingOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) {
  if (gDialogSmall != nullptr && String != nullptr && This->Mode != nullptr &&
      static_cast<UINTN>(This->Mode->CursorRow) == gDialogSmall->TextRow + 1 && !IsBlankText(String)) {
    UINTN Index = 0;
    for (; Index < DIALOG_LINE_LENGTH && String[Index] != 0 && String[Index] != u'\r' && String[Index] != u'\n';
         Index++) {
      gDialogRow2[Index] = String[Index];
    }
    gDialogRow2[Index] = 0;
  }
  return gFirmwareOutputString(This, String);
}

VOID RecordDialogRow2(BOOLEAN On) {
  if (On) {
    gDialogRow2[0] = 0;
    gFirmwareOutputString = gST->ConOut->OutputString;
    gST->ConOut->OutputString = RecordingOutputString;
  } else if (gFirmwareOutputString != nullptr) {
    gST->ConOut->OutputString = gFirmwareOutputString;
    gFirmwareOutputString = nullptr;
  }
}

// The shown line up to its first blank: "Wireless" or "Ethernet" in "%ls [%ls] connection success".
VOID CopyLabel(const CHAR16 *Line, CHAR16 *Label, UINTN Capacity) {
  UINTN Index = 0;
  for (; Index + 1 < Capacity && Line[Index] != 0 && Line[Index] != u' '; Index++) {
    Label[Index] = Line[Index];
  }
  Label[Index] = 0;
}

VOID DigestText(const UINT8 *Data, UINTN Size, CHAR16 (&Out)[2 * SHA256_DIGEST_SIZE + 1]) {
  Out[0] = 0;
  UINTN ContextSize = Sha256GetContextSize();
  VOID *Context = AllocateZeroPool(ContextSize);
  if (Context == nullptr) {
    return;
  }
  UINT8 Digest[SHA256_DIGEST_SIZE] = {};
  if (Sha256Init(Context) && Sha256Update(Context, Data, Size) && Sha256Final(Context, Digest)) {
    constexpr CHAR16 kHex[] = u"0123456789abcdef";
    for (UINTN Index = 0; Index < SHA256_DIGEST_SIZE; Index++) {
      Out[2 * Index] = kHex[Digest[Index] >> 4];
      Out[2 * Index + 1] = kHex[Digest[Index] & 15];
    }
    Out[2 * SHA256_DIGEST_SIZE] = 0;
  }
  FreePool(Context);
}

VOID DownloadOnce(UINT32 Round, const TARGET *Target) {
  DOWNLOAD_FILE_DATA *Record = CreateDownloadFileData(u"NetDownload", Target->FileName, Target->BaseUrl,
                                                      Target->Host, DOWNLOAD_KIND_EFI_APPLICATION);
  if (Record == nullptr) {
    Print(u"\r\ndownload-e2e: ERROR: no record\r\n");
    return;
  }
  UINT32 ErrorCode = ERROR_CODE_START;
  UINT32 HttpStatus = 0;
  BOOLEAN Resume = FALSE;
  for (UINT32 Attempt = 1;; Attempt++) {
    UINT64 Start = Counter();
    EFI_STATUS Status = FileDownloader(Record, Resume, &ErrorCode, &HttpStatus, &gDialogProgress);
    UINT64 Elapsed = MillisecondsSince(Start);
    Print(u"\r\ndownload-e2e: result round=%u attempt=%u status=0x%lx error=%u http=%u completed=%u bytes=%lu "
          u"length=%lu ms=%lu\r\n",
          Round, Attempt, static_cast<UINT64>(Status), ErrorCode, HttpStatus, static_cast<UINT32>(Record->Completed),
          static_cast<UINT64>(Record->Downloaded), static_cast<UINT64>(Record->ContentLength), Elapsed);
    if (!EFI_ERROR(Status) || Attempt > gOptions.Resume || ErrorCode == ERROR_CODE_RANGE_REFUSED ||
        ErrorCode == ERROR_CODE_USER_CANCELLED) {
      break;
    }
    Resume = Record->FileBuffer != nullptr && Record->Downloaded > 0 ? TRUE : FALSE;
  }

  CHAR16 Digest[2 * SHA256_DIGEST_SIZE + 1] = {};
  UINT64 HashStart = Counter();
  if (Record->FileBuffer != nullptr) {
    DigestText(Record->FileBuffer, Record->Downloaded, Digest);
  }
  UINT64 HashElapsed = MillisecondsSince(HashStart);
  Print(u"\r\ndownload-e2e: sha256 round=%u %s ms=%lu\r\n", Round, Digest[0] != 0 ? Digest : u"none", HashElapsed);
  ReleaseDownloadFileData(Record);
}

VOID Run() {
  UINTN Characters = 0;
  const CHAR16 *Options = testprogram::LoadOptions(&Characters);
  if (Options == nullptr || !ParseOptions(Options, Characters)) {
    Print(u"\r\ndownload-e2e: ERROR: usage: url=URL [host=NAME] [wifi=on] [ca=initrd] [repeat=N] [resume=N]\r\n");
    return;
  }
  Print(u"\r\ndownload-e2e: start urls=%u wifi=%u ca=%u repeat=%u resume=%u\r\n", gOptions.TargetCount,
        static_cast<UINT32>(gOptions.Wifi), static_cast<UINT32>(gOptions.EnrolCa), gOptions.Repeat, gOptions.Resume);
  for (UINT32 Index = 0; Index < gOptions.TargetCount; Index++) {
    const TARGET &Target = gOptions.Targets[Index];
    Print(u"\r\ndownload-e2e: target index=%u base=%s file=%s host=%a\r\n", Index, Target.BaseUrl, Target.FileName,
          Target.Host);
  }

  UINT64 ConnectStart = Counter();
  testprogram::ConnectAllControllers(2);  // the network stack: buses, then the devices on them
  Print(u"\r\ndownload-e2e: connected ms=%lu\r\n", MillisecondsSince(ConnectStart));
  if (gOptions.Wifi) {
    MarkNicsWireless();
  }
  if (gOptions.EnrolCa && EFI_ERROR(EnrolTlsCa())) {
    Print(u"\r\ndownload-e2e: ERROR: CA enrolment failed\r\n");
    return;
  }

  // From here on the product's own code: the log switch, the download list, the dialog.
  Initialize();
  Print(u"\r\ndownload-e2e: logging=%u\r\n", static_cast<UINT32>(gDebugLogging));
  if (EFI_ERROR(CreateDownloadList())) {
    Print(u"\r\ndownload-e2e: ERROR: no download list\r\n");
    return;
  }
  CreateDialogSmall();
  DrawDialogSmallFrame();

  UINT32 ErrorCode = ERROR_CODE_START;
  BOOLEAN Configured = FALSE;
  UINT64 NetStart = Counter();
  RecordDialogRow2(TRUE);
  EFI_STATUS Status = BringUpNetwork(&testprogram::kBringUp, &ErrorCode, &Configured);
  RecordDialogRow2(FALSE);
  UINT64 NetElapsed = MillisecondsSince(NetStart);
  ReportInterfaces();
  CHAR16 Label[16];
  CopyLabel(gDialogRow2, Label, 16);
  Print(u"\r\ndownload-e2e: network status=0x%lx configured=%u error=%u ms=%lu label=%s\r\n",
        static_cast<UINT64>(Status), static_cast<UINT32>(Configured), ErrorCode, NetElapsed, Label);
  Print(u"\r\ndownload-e2e: dialog \"%s\"\r\n", gDialogRow2);
  if (!Configured) {
    return;
  }
  UINT32 Round = 0;
  for (UINT32 Pass = 0; Pass < gOptions.Repeat; Pass++) {
    for (UINT32 Index = 0; Index < gOptions.TargetCount; Index++) {
      DownloadOnce(++Round, &gOptions.Targets[Index]);
    }
  }
}

}  // namespace

extern "C" EFI_STATUS EFIAPI NetDownloadMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  testprogram::TakeFirmware(ImageHandle, SystemTable);
  Run();
  Print(u"\r\ndownload-e2e: end\r\n");
  gRT->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
