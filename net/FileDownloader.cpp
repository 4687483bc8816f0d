// The HTTP(S) file downloader: one GET with a byte range into a download record, with progress and F6.
#include "net/FileDownloader.h"

#include "ProductConfig.h"
#include "app/DebugLog.h"
#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/PrintLib.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Library/UefiLib.h"
#include "Library/UefiRuntimeServicesTableLib.h"
#include "net/HttpStatusStrings.h"
#include "net/NetworkInterface.h"
#include "Protocol/Http.h"
#include "ui/Dialog.h"

CHAR16 *ProgressBar = nullptr;
UINT8 RequestDone = 0;
UINT8 ResponseDone = 0;

namespace {

constexpr UINTN kReceiveBufferSize = 1048576;  // one chunk at most
constexpr UINTN kUrlLength = 100;              // CHAR16 cells, terminator included
constexpr UINTN kRangeLength = 100;            // bytes of the Range value
constexpr UINTN kHeaderLogLength = 100;        // CHAR16 cells a logged header name or value keeps
constexpr UINT32 kHttpTimeOutMillisec = 5000;
constexpr UINTN kWaitTicks = 10;               // changes of the clock's seconds: nine to ten seconds
constexpr UINTN kPollPauseMicroseconds = 80;
// While chunks keep arriving the moment they are asked for, the keyboard is read once per this
// much of the body or this many chunks, whichever comes first: a read goes through every console's
// driver and costs more than the segment it follows, and at any rate where chunks come that fast
// this is milliseconds. A chunk the wait had to pause for is followed by a read as before.
constexpr UINTN kKeyReadBytes = 65536;
constexpr UINTN kKeyReadChunks = 64;
constexpr UINTN kBarCells = 50;
constexpr CHAR16 kLightShade = 0x2591;
constexpr CHAR16 kFullBlock = 0x2588;

struct BarText {
  CHAR16 Cells[kBarCells + 1];
};

// The heartbeat shown while the first response is awaited: one full cell, the rest blank.
constexpr BarText MakeHeartbeatBar() {
  BarText Bar = {};
  Bar.Cells[0] = kFullBlock;
  for (UINTN Index = 1; Index < kBarCells; Index++) {
    Bar.Cells[Index] = u' ';
  }
  Bar.Cells[kBarCells] = 0;
  return Bar;
}
constexpr BarText kHeartbeatBar = MakeHeartbeatBar();

// Everything one call obtains; Cleanup releases it on every way out.
struct Download {
  DOWNLOAD_FILE_DATA *Record;
  BOOLEAN Resume;
  UINT32 *ErrorCode;
  UINT32 *HttpStatus;

  EFI_HANDLE NicHandle;
  EFI_SERVICE_BINDING_PROTOCOL *Binding;
  EFI_HANDLE Child;
  EFI_HTTP_PROTOCOL *Http;
  BOOLEAN LeaveChild;  // the layer answered EFI_NOT_STARTED: the child is not touched again
  UINT8 *ReceiveBuffer;
  EFI_EVENT RequestEvent;
  EFI_EVENT ResponseEvent;
  EFI_HTTP_HEADER *ResponseHeaders;  // the layer's pool memory, ours to free
  UINTN ResponseHeaderCount;

  CHAR16 Url[kUrlLength];
  CHAR8 Range[kRangeLength];
  CHAR16 Line[DIALOG_LINE_LENGTH];

  EFI_HTTPv4_ACCESS_POINT Ipv4Node;
  EFI_HTTP_CONFIG_DATA Config;
  EFI_HTTP_REQUEST_DATA RequestData;
  EFI_HTTP_HEADER RequestHeaders[4];
  EFI_HTTP_MESSAGE RequestMessage;
  EFI_HTTP_RESPONSE_DATA ResponseData;
  EFI_HTTP_MESSAGE ResponseMessage;
  EFI_HTTP_TOKEN RequestToken;
  EFI_HTTP_TOKEN ResponseToken;

  EFI_TIME StartTime;
  BOOLEAN HaveStartTime;
  EFI_TIME LastTime;
  UINTN LastPercent;
  UINTN Chunks;
  UINTN BytesSinceKeyRead;
  UINTN ChunksSinceKeyRead;
};

VOID SetError(Download &D, UINT32 Code) { *D.ErrorCode = Code; }

// Seconds since a fixed day, for the elapsed time of a download.
INT64 TimeToSeconds(const EFI_TIME &Time) {
  INT64 Year = Time.Year;
  INT64 Month = Time.Month;
  Year -= Month <= 2 ? 1 : 0;
  INT64 Era = (Year >= 0 ? Year : Year - 399) / 400;
  INT64 YearOfEra = Year - Era * 400;
  INT64 DayOfYear = (153 * (Month > 2 ? Month - 3 : Month + 9) + 2) / 5 + Time.Day - 1;
  INT64 DayOfEra = YearOfEra * 365 + YearOfEra / 4 - YearOfEra / 100 + DayOfYear;
  INT64 Days = Era * 146097 + DayOfEra;
  return Days * 86400 + Time.Hour * 3600 + Time.Minute * 60 + Time.Second;
}

UINTN Percentage(const DOWNLOAD_FILE_DATA *Record) {
  if (Record->ContentLength == 0) {
    return 0;
  }
  return Record->Downloaded * 100 / Record->ContentLength;
}

VOID ShowProgress(Download &D, UINTN Percent) {
  FormatDialogLine(D.Line, u"%s %2d%%", ProgressBar, static_cast<UINT32>(Percent));
  DrawDialogSmallThreeRows(D.Line, 2);
}

VOID ProgressBarInit(VOID) {
  if (ProgressBar == nullptr) {
    ProgressBar = static_cast<CHAR16 *>(AllocateZeroPool((kBarCells + 1) * sizeof(CHAR16)));
    if (ProgressBar == nullptr) {
      DEBUG_LOG(u"DEBUG: ProgressBarInit(): AllocateZeroPool failed\n");
      return;
    }
  }
  for (UINTN Index = 0; Index < kBarCells; Index++) {
    ProgressBar[Index] = kLightShade;
  }
  ProgressBar[kBarCells] = 0;
}

// Header texts are 8-bit; the log takes UCS-2. Longer texts are cut to what the buffer holds.
VOID HeaderTextForLog(const CHAR8 *Text, CHAR16 (&Out)[kHeaderLogLength]) {
  UINTN Index = 0;
  if (Text != nullptr) {
    for (; Index + 1 < kHeaderLogLength && Text[Index] != 0; Index++) {
      Out[Index] = static_cast<UINT8>(Text[Index]);
    }
  }
  Out[Index] = 0;
}

VOID LogHeader(const CHAR16 *Format, const EFI_HTTP_HEADER &Header) {
  CHAR16 Name[kHeaderLogLength];
  CHAR16 Value[kHeaderLogLength];
  HeaderTextForLog(Header.FieldName, Name);
  HeaderTextForLog(Header.FieldValue, Value);
  DebugLogPrint(Format, Name, Value);
}

BOOLEAN IsBlank(CHAR8 Character) { return Character == ' ' || Character == '\t'; }

// A Content-Length value must be a decimal number and nothing else: the file buffer is sized by it.
EFI_STATUS ParseLength(const CHAR8 *Value, UINTN *Length) {
  CHAR8 *End = nullptr;
  EFI_STATUS Status = AsciiStrDecimalToUintnS(Value, &End, Length);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const CHAR8 *Cursor = Value;
  while (IsBlank(*Cursor)) {
    Cursor++;
  }
  if (End == nullptr || End == Cursor) {
    return EFI_INVALID_PARAMETER;  // no digits at all
  }
  while (IsBlank(*End)) {
    End++;
  }
  return *End == 0 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

// "bytes First-Last/Total" (Total may be "*"). FALSE when the value has another form.
BOOLEAN ParseContentRange(const CHAR8 *Value, UINTN *First, UINTN *Last, UINTN *Total, BOOLEAN *TotalKnown) {
  if (Value == nullptr) {
    return FALSE;
  }
  while (IsBlank(*Value)) {
    Value++;
  }
  if (AsciiStrnCmp(Value, "bytes", 5) != 0 || !IsBlank(Value[5])) {
    return FALSE;
  }
  CHAR8 *Cursor = nullptr;
  if (EFI_ERROR(AsciiStrDecimalToUintnS(Value + 6, &Cursor, First)) || Cursor == Value + 6 || *Cursor != '-') {
    return FALSE;
  }
  CHAR8 *Next = nullptr;
  if (EFI_ERROR(AsciiStrDecimalToUintnS(Cursor + 1, &Next, Last)) || Next == Cursor + 1 || *Next != '/') {
    return FALSE;
  }
  if (Next[1] == '*') {
    *TotalKnown = FALSE;
    *Total = 0;
    return *First <= *Last;
  }
  CHAR8 *End = nullptr;
  if (EFI_ERROR(AsciiStrDecimalToUintnS(Next + 1, &End, Total)) || End == Next + 1) {
    return FALSE;
  }
  *TotalKnown = TRUE;
  return *First <= *Last && *Last < *Total;
}

// Polls until Flag is set or ten ticks of the clock's seconds have passed. With Read, D.LastTime
// holds the reading the caller took; without, the first reading is taken after the first poll
// that found nothing (a chunk that is there at once costs no clock read). TRUE when the flag was set.
// A clock that cannot be read must not make the wait endless: while readings fail, the pauses
// themselves are counted, a second of them standing for a tick. Paused, when given, tells whether
// any poll found nothing.
BOOLEAN WaitForFlag(Download &D, const UINT8 *Flag, BOOLEAN Heartbeat, BOOLEAN Read = TRUE,
                    BOOLEAN *Paused = nullptr) {
  UINTN Ticks = 0;
  UINTN PausedWithoutClock = 0;
  while (*static_cast<const volatile UINT8 *>(Flag) == 0 && Ticks < kWaitTicks) {
    D.Http->Poll(D.Http);
    // The pause is for a poll that found nothing. After the poll that completed the token it
    // would cost a pause per chunk, and chunks are often a single TCP segment: 80 us per 1460
    // bytes would cap the transfer near 18 MB/s whatever the link.
    if (*static_cast<const volatile UINT8 *>(Flag) != 0) {
      break;
    }
    EFI_TIME Now;
    BOOLEAN Tick = FALSE;
    if (EFI_ERROR(gRT->GetTime(&Now, nullptr))) {
      PausedWithoutClock += kPollPauseMicroseconds;
      if (PausedWithoutClock >= 1000000) {
        PausedWithoutClock = 0;
        Tick = TRUE;
      }
    } else if (!Read) {
      Read = TRUE;
      D.LastTime = Now;
    } else if (Now.Second != D.LastTime.Second) {
      D.LastTime = Now;
      Tick = TRUE;
    }
    if (Tick) {
      Ticks++;
      if (Heartbeat) {
        Print(u"\r%s %2d%%", kHeartbeatBar.Cells, 0);
      }
    }
    if (Paused != nullptr) {
      *Paused = TRUE;
    }
    gBS->Stall(kPollPauseMicroseconds);
  }
  return *static_cast<const volatile UINT8 *>(Flag) != 0 ? TRUE : FALSE;
}

VOID FreeResponseHeaders(Download &D) {
  if (D.ResponseHeaders == nullptr) {
    return;
  }
  for (UINTN Index = 0; Index < D.ResponseHeaderCount; Index++) {
    if (D.ResponseHeaders[Index].FieldName != nullptr) {
      FreePool(D.ResponseHeaders[Index].FieldName);
    }
    if (D.ResponseHeaders[Index].FieldValue != nullptr) {
      FreePool(D.ResponseHeaders[Index].FieldValue);
    }
  }
  FreePool(D.ResponseHeaders);
  D.ResponseHeaders = nullptr;
  D.ResponseHeaderCount = 0;
}

EFI_STATUS OpenHttpChild(Download &D) {
  for (LIST_ENTRY *Link = PrivateIfConfig != nullptr ? GetFirstNode(&PrivateIfConfig->Link) : nullptr;
       Link != nullptr && !IsNull(&PrivateIfConfig->Link, Link); Link = GetNextNode(&PrivateIfConfig->Link, Link)) {
    IFCONFIG_PRIVATE_DATA2 *Node = reinterpret_cast<IFCONFIG_PRIVATE_DATA2 *>(Link);
    if (Node->Configured == 1 && Node->Interface != nullptr) {
      D.NicHandle = Node->Interface->NicHandle;
      DEBUG_LOG(u"DEBUG: FileDownloader(): Got Handle[%x] \n", static_cast<UINT32>(reinterpret_cast<UINTN>(D.NicHandle)));
    }
  }
  if (D.NicHandle == nullptr) {
    // An error status: callers read a success status as a finished download.
    DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: NicHandle is NULL\n");
    SetError(D, 5);
    return EFI_NOT_FOUND;
  }

  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(D.NicHandle, &gEfiHttpServiceBindingProtocolGuid,
                                        reinterpret_cast<VOID **>(&Binding), gImageHandle, nullptr,
                                        EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
  if (EFI_ERROR(Status) || Binding == nullptr) {
    DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: No Service Binding Protocol Found via OpenProtocol\n");
    SetError(D, 5);
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  }
  D.Binding = Binding;

  Status = D.Binding->CreateChild(D.Binding, &D.Child);
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: EFI_HTTP_SERVICE_BINDING_PROTOCOL CreateChild Failed\n");
    D.Child = nullptr;
    SetError(D, 5);
    return Status;
  }

  EFI_HTTP_PROTOCOL *Http = nullptr;
  Status = gBS->HandleProtocol(D.Child, &gEfiHttpProtocolGuid, reinterpret_cast<VOID **>(&Http));
  if (EFI_ERROR(Status) || Http == nullptr) {
    DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: Failed to Get EFI_HTTP_PROTOCOL_GUID handle (child)\n");
    SetError(D, 5);
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  }
  D.Http = Http;

  D.Ipv4Node.UseDefaultAddress = TRUE;
  D.Config.HttpVersion = HttpVersion11;
  D.Config.TimeOutMillisec = kHttpTimeOutMillisec;
  D.Config.LocalAddressIsIPv6 = FALSE;
  D.Config.AccessPoint.IPv4Node = &D.Ipv4Node;
  Status = D.Http->Configure(D.Http, &D.Config);
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: HTTP Configure Failed = %d\n", Status);
    SetError(D, 6);
    return Status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS PrepareRequest(Download &D) {
  DOWNLOAD_FILE_DATA *Record = D.Record;
  EFI_STATUS Status = StrnCpyS(D.Url, kUrlLength, Record->DownloadUrl, kUrlLength);
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: FQDN BootURL creation failed for DownloadUrl, Status = %d\n", Status);
    SetError(D, 0);
    return Status;
  }
  Status = StrCatS(D.Url, kUrlLength, Record->Filename);
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: FQDN BootURL creation failed for Filename, Status = %d\n", Status);
    SetError(D, 0);
    return Status;
  }

  const CHAR8 *RangeValue = "bytes=0-";
  if (D.Resume) {
    AsciiSPrint(D.Range, kRangeLength, "bytes=%lu-", Record->Downloaded);
    RangeValue = D.Range;
  }
  D.RequestHeaders[0] = {const_cast<CHAR8 *>("Host"), const_cast<CHAR8 *>(Record->Host)};
  D.RequestHeaders[1] = {const_cast<CHAR8 *>("Range"), const_cast<CHAR8 *>(RangeValue)};
  D.RequestHeaders[2] = {const_cast<CHAR8 *>("User-Agent"), const_cast<CHAR8 *>("DuveRizoRedi/1.0")};
  D.RequestHeaders[3] = {const_cast<CHAR8 *>("Connection"), const_cast<CHAR8 *>("keep-alive")};
  D.RequestData.Method = HttpMethodGet;
  D.RequestData.Url = D.Url;
  D.RequestMessage.Data.Request = &D.RequestData;
  D.RequestMessage.HeaderCount = 4;
  D.RequestMessage.Headers = D.RequestHeaders;
  D.RequestMessage.BodyLength = 0;
  D.RequestMessage.Body = nullptr;

  Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RequestNotify, nullptr, &D.RequestEvent);
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: Event Creation Failed\n");
    D.RequestEvent = nullptr;
    SetError(D, 0);
    return Status;
  }
  D.RequestToken.Event = D.RequestEvent;
  D.RequestToken.Status = EFI_SUCCESS;
  D.RequestToken.Message = &D.RequestMessage;
  RequestDone = 0;
  return EFI_SUCCESS;
}

VOID ShowStart(Download &D) {
  if (!EFI_ERROR(gRT->GetTime(&D.StartTime, nullptr))) {
    D.HaveStartTime = TRUE;
    FormatDialogLine(D.Line, u"Download Started at %t. Press F6 to cancel.", &D.StartTime);
    DrawDialogSmallThreeRows(D.Line, 1);
    if (gDebugLogging) {
      FormatDialogLine(D.Line, u"%ls\n", u"" CLOUD_HOST);
      DrawDialogSmallThreeRows(D.Line, 3);
      DebugLogPrint(u"DEBUG: Download Started %t from %s\n", &D.StartTime, D.Url);
    }
  }
  ProgressBarInit();
  ShowProgress(D, 0);
  if (gDebugLogging) {
    for (const EFI_HTTP_HEADER &Header : D.RequestHeaders) {
      LogHeader(u"DEBUG: FileDownloader(): Request header: %s: %s\n", Header);
    }
  }
}

EFI_STATUS SendRequest(Download &D) {
  EFI_STATUS Status = D.Http->Request(D.Http, &D.RequestToken);
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: Making Http request Failed. Status = %d Request Token Status = %d\n",
              Status, D.RequestToken.Status);
    SetError(D, Status == EFI_NOT_FOUND || Status == EFI_NO_MAPPING ? 3 : Status == EFI_TIMEOUT ? 8 : 1);
    return Status;
  }
  Status = gRT->GetTime(&D.LastTime, nullptr);
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: GetTime Failed #1\n");
    SetError(D, 0);
    return Status;
  }
  if (!WaitForFlag(D, &RequestDone, FALSE)) {
    EFI_STATUS CancelStatus = D.Http->Cancel(D.Http, &D.RequestToken);
    DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: Request() timeout and canceled. Status = %d\n", CancelStatus);
    SetError(D, 4);
    return EFI_ABORTED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS ReceiveFirstResponse(Download &D) {
  D.ResponseData.StatusCode = HTTP_STATUS_UNSUPPORTED_STATUS;
  D.ResponseMessage.Data.Response = &D.ResponseData;
  D.ResponseMessage.HeaderCount = 0;
  D.ResponseMessage.Headers = nullptr;
  D.ResponseMessage.BodyLength = kReceiveBufferSize;
  D.ResponseMessage.Body = D.ReceiveBuffer;

  EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ResponseNotify, nullptr, &D.ResponseEvent);
  if (EFI_ERROR(Status)) {
    // Without its event the response could never be seen to complete: stop here.
    DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: CreateEvent Failed [%d]\n", Status);
    D.ResponseEvent = nullptr;
    SetError(D, 0);
    return Status;
  }
  DEBUG_LOG(u"DEBUG: Preset ResponseMessage.BodyLength= %d\n", static_cast<UINT32>(kReceiveBufferSize));
  D.ResponseToken.Event = D.ResponseEvent;
  D.ResponseToken.Status = EFI_SUCCESS;
  D.ResponseToken.Message = &D.ResponseMessage;
  ResponseDone = 0;

  Status = D.Http->Response(D.Http, &D.ResponseToken);
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: Response() call failed. Status = %d Response Token Status = %d\n",
              Status, D.ResponseData.StatusCode);
    if (ResponseDone == 1) {
      DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: Response() call failed. Signaled.\n");
    }
    SetError(D, 1);
    *D.HttpStatus = D.ResponseData.StatusCode;
    return Status;
  }

  // The layer may have answered within Response() already: whichever way this returns, the header
  // list it placed in the message is ours to free.
  Status = gRT->GetTime(&D.LastTime, nullptr);
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: GetTime Failed #2\n");
    SetError(D, 0);
  } else if (!WaitForFlag(D, &ResponseDone, TRUE)) {
    D.Http->Cancel(D.Http, &D.ResponseToken);
    SetError(D, 4);
    DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: Response() timeout and canceled. Host Not Responding.\n");
    Status = EFI_ABORTED;
  }
  D.ResponseHeaders = D.ResponseMessage.Headers;
  D.ResponseHeaderCount = D.ResponseMessage.HeaderCount;
  return Status;
}

// The status line and headers of the first response decide how its body is stored.
EFI_STATUS AcceptFirstResponse(Download &D) {
  DOWNLOAD_FILE_DATA *Record = D.Record;
  const UINT32 Code = D.ResponseData.StatusCode;
  *D.HttpStatus = Code;
  DEBUG_LOG(u"DEBUG: FileDownloader(): EFI_HTTP_STATUS_CODE[%d] [%ls]\n", Code, HttpStatusText(Code));

  BOOLEAN Restart = FALSE;
  switch (Code) {
    case HTTP_STATUS_100_CONTINUE:
    case HTTP_STATUS_200_OK:
    case HTTP_STATUS_202_ACCEPTED:
      DEBUG_LOG(u"DEBUG: FileDownloader(): Forced resume OFF\n");
      Restart = TRUE;
      break;
    case HTTP_STATUS_206_PARTIAL_CONTENT:
      Restart = D.Resume ? FALSE : TRUE;
      break;
    case HTTP_STATUS_416_REQUESTED_RANGE_NOT_SATISFIED:
      SetError(D, 7);
      DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: Response() with HTTP_STATUS_416_REQUESTED_RANGE_NOT_SATISFIED\n");
      return EFI_ABORTED;
    default:
      SetError(D, 1);
      DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: Response() Remote host returned error.\n");
      return EFI_ABORTED;
  }

  // With a restart the record is only changed once the new length is known to be usable.
  BOOLEAN Fresh = Restart || !D.Resume;
  BOOLEAN HaveLength = FALSE;
  EFI_STATUS LengthStatus = EFI_SUCCESS;
  UINTN NewLength = 0;
  const CHAR8 *ContentRange = nullptr;
  for (UINTN Index = 0; Index < D.ResponseHeaderCount; Index++) {
    const EFI_HTTP_HEADER &Header = D.ResponseHeaders[Index];
    if (Header.FieldName == nullptr || Header.FieldValue == nullptr) {
      continue;
    }
    if (gDebugLogging) {
      LogHeader(u"DEBUG: FileDownloader(): Response header: %s: %s\n", Header);
    }
    if (AsciiStriCmp(Header.FieldName, "Content-Range") == 0) {
      ContentRange = Header.FieldValue;
    }
    if (AsciiStriCmp(Header.FieldName, "Content-Length") != 0) {
      continue;
    }
    LengthStatus = ParseLength(Header.FieldValue, &NewLength);
    HaveLength = TRUE;
    if (!Fresh) {
      DEBUG_LOG(u"DEBUG: Resume download remaining length [%d]\n", static_cast<UINT32>(NewLength));
    }
  }

  const UINTN BodyLength = D.ResponseMessage.BodyLength;
  if (BodyLength > kReceiveBufferSize) {
    // More than the layer was given room for: those bytes are not in the receive buffer.
    DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: Body [%d] longer than the receive buffer\n",
              static_cast<UINT32>(BodyLength));
    SetError(D, 1);
    return EFI_ABORTED;
  }
  UINTN First = 0;
  UINTN Last = 0;
  UINTN Total = 0;
  BOOLEAN TotalKnown = FALSE;
  const BOOLEAN RangeOk = ParseContentRange(ContentRange, &First, &Last, &Total, &TotalKnown);
  if (Fresh && Code == HTTP_STATUS_206_PARTIAL_CONTENT && ContentRange != nullptr &&
      !(RangeOk && First == 0 && (!TotalKnown || Last + 1 == Total))) {
    // The whole file was asked for; a part of it stored from byte 0 would be a wrong file.
    DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: Content-Range is not the whole file\n");
    SetError(D, 1);
    return EFI_ABORTED;
  }
  if (!Fresh) {
    // A partial answer is appended only where it continues exactly where the record stops; one
    // that starts elsewhere would stitch the file from wrong pieces.
    if (RangeOk && First == Record->Downloaded && (!TotalKnown || Total == Record->ContentLength)) {
      if (BodyLength > Record->ContentLength - Record->Downloaded) {
        DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: Body [%d] longer than Content-Length [%d]\n",
                  static_cast<UINT32>(BodyLength), static_cast<UINT32>(Record->ContentLength - Record->Downloaded));
        SetError(D, 1);
        return EFI_ABORTED;
      }
      Record->Downloaded += BodyLength;
    } else if (RangeOk && First == 0 && TotalKnown && Last + 1 == Total) {
      // The whole file from byte 0: taken like an answer of 200.
      DEBUG_LOG(u"DEBUG: FileDownloader(): Forced resume OFF\n");
      Fresh = TRUE;
    } else {
      DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: Content-Range does not continue at [%d], download restarts\n",
                static_cast<UINT32>(Record->Downloaded));
      Record->Downloaded = 0;
      Record->Completed = 0;
      Record->WritePointer = nullptr;
      if (Record->FileBuffer != nullptr) {
        FreePool(Record->FileBuffer);
        Record->FileBuffer = nullptr;
      }
      SetError(D, 1);
      return EFI_ABORTED;
    }
  }
  if (Fresh) {
    if (HaveLength && EFI_ERROR(LengthStatus)) {
      DEBUG_LOG(u"ERROR: AsciiStrDecimalToUintnS Failed\n");
      SetError(D, 0);
      return LengthStatus;
    }
    // The file buffer is sized by Content-Length: without one there is nothing safe to size it by.
    if (!HaveLength || NewLength == 0) {
      DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: Response without a usable Content-Length\n");
      SetError(D, 0);
      return EFI_PROTOCOL_ERROR;
    }
    if (BodyLength > NewLength) {
      DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: Body [%d] longer than Content-Length [%d]\n",
                static_cast<UINT32>(BodyLength), static_cast<UINT32>(NewLength));
      SetError(D, 1);
      return EFI_ABORTED;
    }
    D.Resume = FALSE;
    Record->Downloaded = 0;
    Record->Completed = 0;
    Record->WritePointer = nullptr;
    if (Record->FileBuffer != nullptr) {
      FreePool(Record->FileBuffer);
      Record->FileBuffer = nullptr;
    }
    Record->ContentLength = NewLength;
    Record->FileBuffer = static_cast<UINT8 *>(AllocateZeroPool(Record->ContentLength));
    if (Record->FileBuffer == nullptr) {
      DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: AllocateZeroPool for contents failed\n");
      SetError(D, 0);
      return EFI_OUT_OF_RESOURCES;
    }
    Record->WritePointer = Record->FileBuffer;
    Record->Downloaded = BodyLength;
  }

  CopyMem(Record->WritePointer, D.ReceiveBuffer, BodyLength);
  D.LastPercent = Percentage(Record);
  ProgressBarFill(D.LastPercent);
  ShowProgress(D, D.LastPercent);
  DEBUG_LOG(u"DEBUG: FileDownloader(): Downloaded %d ContentLength %d Percentage %d %%\n",
            static_cast<UINT32>(Record->Downloaded), static_cast<UINT32>(Record->ContentLength),
            static_cast<UINT32>(D.LastPercent));
  if (Record->Downloaded < Record->ContentLength) {
    Record->WritePointer += BodyLength;
    DEBUG_LOG(u"DEBUG: FileDownloader(): Need to execute subsequnt downloads, Download Progress:\n");
  }
  return EFI_SUCCESS;
}

EFI_STATUS FailedChunk(Download &D, EFI_STATUS Status) {
  SetError(D, 1);
  DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: Http Response Failed. Status[%d] Downloaded[%d]\n", Status,
            static_cast<UINT32>(D.Record->Downloaded));
  if (D.ResponseMessage.Body != nullptr && D.ResponseMessage.BodyLength != 0) {
    DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: Condition 4 Detected: EFI_HTTP_RESPONSE_DATA is NULL[%x] Previous "
              u"StatusCode[%x]\n",
              0, *D.HttpStatus);
    *D.HttpStatus = 0;
    if (Status == EFI_NOT_STARTED) {
      SetError(D, 5);
      D.LeaveChild = TRUE;
      return Status;
    }
    SetError(D, 4);
  }
  D.Record->Completed = 0;
  DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: Cancelling HttpRequest Status\n");
  return Status;
}

EFI_STATUS ReceiveFurtherChunks(Download &D) {
  DOWNLOAD_FILE_DATA *Record = D.Record;
  D.Chunks = 0;
  while (Record->Downloaded < Record->ContentLength) {
    // Once the length is known the body goes straight into the file buffer at its place, with no
    // more room than the file has left: a layer that keeps to the length it is given cannot write
    // past the buffer, and no byte is copied a second time.
    const UINTN Left = Record->ContentLength - Record->Downloaded;
    const UINTN Room = Left < kReceiveBufferSize ? Left : kReceiveBufferSize;
    D.ResponseMessage.Data.Response = nullptr;
    D.ResponseMessage.HeaderCount = 0;
    D.ResponseMessage.Headers = nullptr;
    D.ResponseMessage.BodyLength = Room;
    D.ResponseMessage.Body = Record->WritePointer;
    D.ResponseToken.Status = EFI_SUCCESS;
    ResponseDone = 0;
    EFI_STATUS Status = D.Http->Response(D.Http, &D.ResponseToken);
    if (EFI_ERROR(Status)) {
      return FailedChunk(D, Status);
    }

    // The last seen time is read once the chunk is not there at once: on a transfer that keeps
    // up, a clock read per chunk (one TCP segment, often) would cost more than the chunk itself.
    BOOLEAN Paused = FALSE;
    WaitForFlag(D, &ResponseDone, FALSE, FALSE, &Paused);

    // F6 is looked for after the first further chunk, after every chunk that was waited for, after
    // every chunk that ends the loop one way or another (so a key pressed just before the end still
    // cancels), and otherwise once per kKeyReadBytes or kKeyReadChunks.
    const UINTN Length = D.ResponseMessage.BodyLength;
    const BOOLEAN Ends = ResponseDone == 0 || EFI_ERROR(D.ResponseToken.Status) || Length >= Left ||
                         Length > Room;
    D.BytesSinceKeyRead += ResponseDone != 0 ? Length : 0;
    D.ChunksSinceKeyRead++;
    if (D.Chunks == 0 || Paused || Ends || D.BytesSinceKeyRead >= kKeyReadBytes ||
        D.ChunksSinceKeyRead >= kKeyReadChunks) {
      D.BytesSinceKeyRead = 0;
      D.ChunksSinceKeyRead = 0;
      EFI_INPUT_KEY Key = {};
      if (!EFI_ERROR(gST->ConIn->ReadKeyStroke(gST->ConIn, &Key)) && Key.ScanCode == SCAN_F6 &&
          Key.UnicodeChar == 0) {
        EFI_STATUS CancelStatus = D.Http->Cancel(D.Http, &D.RequestToken);
        DEBUG_LOG(u"DEBUG: FileDownloader(): User canceled. Status = %d\n", CancelStatus);
        SetError(D, 9);
        return EFI_ABORTED;
      }
    }

    if (ResponseDone == 0) {
      D.Http->Cancel(D.Http, &D.ResponseToken);
      DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR Poll TIMEOUT: Host Not Responding, HTTPS Request Cancelled\n");
      SetError(D, 4);
      Record->Completed = 0;
      return EFI_ABORTED;
    }
    // A chunk that completed with an error (the connection closed or was reset) carries no body;
    // going on would ask again and again without ever timing out.
    if (EFI_ERROR(D.ResponseToken.Status)) {
      DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: Http Response Failed. Status[%d] Downloaded[%d]\n",
                D.ResponseToken.Status, static_cast<UINT32>(Record->Downloaded));
      SetError(D, 4);
      Record->Completed = 0;
      return D.ResponseToken.Status;
    }

    // A layer that reports more than it was given room for has not put those bytes in the file:
    // counting them would take bytes that are not there for part of the file.
    if (Length > Room) {
      DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: Body [%d] longer than Content-Length [%d]\n",
                static_cast<UINT32>(Record->Downloaded + Length), static_cast<UINT32>(Record->ContentLength));
      SetError(D, 1);
      return EFI_ABORTED;
    }
    Record->Downloaded += Length;
    Record->WritePointer += Length;
    D.Chunks++;
    const UINTN Percent = Percentage(Record);
    if (Percent != D.LastPercent) {
      D.LastPercent = Percent;
      ProgressBarFill(Percent);
      ShowProgress(D, Percent);
    }
  }
  return EFI_SUCCESS;
}

VOID Complete(Download &D) {
  DOWNLOAD_FILE_DATA *Record = D.Record;
  ProgressBarFill(D.LastPercent);
  ShowProgress(D, D.LastPercent);
  Record->Completed = 1;
  EFI_TIME EndTime;
  if (EFI_ERROR(gRT->GetTime(&EndTime, nullptr))) {
    return;
  }
  FormatDialogLine(D.Line, u"Download Completed at %t", &EndTime);
  DrawDialogSmallThreeRows(D.Line, 2);
  if (gDebugLogging) {
    DebugLogPrint(u"DEBUG: FileDownloader(): Download Completed at %t\n", &EndTime);
    DebugLogPrint(u"DEBUG: FileDownloader(): Content[%d] Last StatusCode[%d][%ls] RoundTrips[%d]\n",
                  static_cast<UINT32>(Record->Downloaded), *D.HttpStatus, HttpStatusText(*D.HttpStatus),
                  static_cast<UINT32>(D.Chunks));
    INT64 Seconds = D.HaveStartTime ? TimeToSeconds(EndTime) - TimeToSeconds(D.StartTime) : 0;
    DebugLogPrint(u"DEBUG: FileDownloader(): Download Completed in %d seconds\n", static_cast<INT32>(Seconds));
  }
}

EFI_STATUS Run(Download &D) {
  EFI_STATUS Status = OpenHttpChild(D);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Not cleared: only the bytes the layer reports are read from it, and only the first response
  // lands here.
  D.ReceiveBuffer = static_cast<UINT8 *>(AllocatePool(kReceiveBufferSize));
  if (D.ReceiveBuffer == nullptr) {
    DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: AllocateZeroPool failed, No Resources\n");
    SetError(D, 0);
    return EFI_OUT_OF_RESOURCES;
  }
  Status = PrepareRequest(D);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  ShowStart(D);
  Status = SendRequest(D);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = ReceiveFirstResponse(D);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = AcceptFirstResponse(D);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = ReceiveFurtherChunks(D);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Complete(D);
  return EFI_SUCCESS;
}

VOID Cleanup(Download &D) {
  if (ProgressBar != nullptr) {
    FreePool(ProgressBar);
    ProgressBar = nullptr;
  }
  if (D.Binding != nullptr && !D.LeaveChild) {
    DEBUG_LOG(u"DEBUG: FileDownloader(): cleanup: HTTPS Request Cancelled\n");
    if (D.Http != nullptr) {
      D.Http->Cancel(D.Http, &D.ResponseToken);
      D.Http->Configure(D.Http, nullptr);
    }
    if (D.Child != nullptr) {
      D.Binding->DestroyChild(D.Binding, D.Child);
    }
  }
  if (D.Binding != nullptr) {
    gBS->CloseProtocol(D.NicHandle, &gEfiHttpServiceBindingProtocolGuid, gImageHandle, nullptr);
  }
  FreeResponseHeaders(D);
  if (D.RequestEvent != nullptr) {
    gBS->CloseEvent(D.RequestEvent);
  }
  if (D.ResponseEvent != nullptr) {
    gBS->CloseEvent(D.ResponseEvent);
  }
  if (D.ReceiveBuffer != nullptr) {
    FreePool(D.ReceiveBuffer);
  }
}

}  // namespace

VOID EFIAPI RequestNotify(EFI_EVENT Event, VOID *Context) { RequestDone = 1; }

VOID EFIAPI ResponseNotify(EFI_EVENT Event, VOID *Context) { ResponseDone = 1; }

VOID ProgressBarFill(UINTN Percent) {
  if (ProgressBar == nullptr) {
    return;
  }
  UINTN LastCell = Percent / 2;
  if (LastCell >= kBarCells) {
    LastCell = kBarCells - 1;
  }
  for (UINTN Index = 0; Index <= LastCell; Index++) {
    ProgressBar[Index] = kFullBlock;
  }
}

EFI_STATUS FileDownloader(DOWNLOAD_FILE_DATA *Record, BOOLEAN Resume, UINT32 *ErrorCode, UINT32 *HttpStatus) {
  if (Record == nullptr || ErrorCode == nullptr || HttpStatus == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Download D = {};
  D.Record = Record;
  // A resumption needs the bytes of the earlier attempt; without them the whole file is fetched.
  D.Resume = Resume && Record->FileBuffer != nullptr && Record->WritePointer != nullptr ? TRUE : FALSE;
  D.ErrorCode = ErrorCode;
  D.HttpStatus = HttpStatus;

  EFI_STATUS Status = Run(D);
  Cleanup(D);
  DEBUG_LOG(u"DEBUG: FileDownloader(): Returns witn Status = %d\n", Status);
  return Status;
}
