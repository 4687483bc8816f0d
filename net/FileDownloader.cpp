// The HTTP(S) file downloader: one GET with a byte range into a download record, with progress and F6.
#include "net/FileDownloader.h"

#include "ErrorCodes.h"
#include "Library/DebugLogLib.h"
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

UINT8 RequestDone = 0;
UINT8 ResponseDone = 0;

namespace {

constexpr UINTN kReceiveBufferSize = 1048576;  // one chunk at most
constexpr UINTN kUrlLength = 100;              // CHAR16 cells, terminator included
constexpr UINTN kRangeLength = 100;            // bytes of the Range value
constexpr UINTN kHeaderLogLength = 100;        // CHAR16 cells a logged header name or value keeps
constexpr UINTN kRequestHeaders = 5;           // the four of every request, and If-Range on a resumption
constexpr UINT32 kHttpTimeOutMillisec = 5000;
constexpr UINTN kWaitTicks = 10;               // changes of the clock's seconds: nine to ten seconds
constexpr UINTN kPollPauseMicroseconds = 80;
// While chunks keep arriving the moment they are asked for, the keyboard is read once per this
// much of the body or this many chunks, whichever comes first: a read goes through every console's
// driver and costs more than the segment it follows, and at any rate where chunks come that fast
// this is milliseconds. A chunk the wait had to pause for is always followed by a read: the
// transfer is waiting then anyway, and the read costs nothing beside the pause.
constexpr UINTN kKeyReadBytes = 65536;
constexpr UINTN kKeyReadChunks = 64;

// Everything one call obtains; Cleanup releases it on every way out.
struct Download {
  DOWNLOAD_FILE_DATA *Record;
  BOOLEAN Resume;
  UINT32 *ErrorCode;
  UINT32 *HttpStatus;
  const NETWORK_PROGRESS *Progress;  // NULL: nothing is shown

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

  EFI_HTTPv4_ACCESS_POINT Ipv4Node;
  EFI_HTTP_CONFIG_DATA Config;
  EFI_HTTP_REQUEST_DATA RequestData;
  EFI_HTTP_HEADER RequestHeaders[kRequestHeaders];
  UINTN RequestHeaderCount;
  BOOLEAN AskedIfRange;  // the resumption carries the record's validator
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

// What the caller shows of the download: each report goes to its member, if it gave one.
VOID ShowProgress(Download &D, UINTN Percent) {
  if (D.Progress != nullptr && D.Progress->BarAdvanced != nullptr) {
    D.Progress->BarAdvanced(D.Progress->Context, Percent);
  }
}

VOID ShowBarStart(Download &D) {
  if (D.Progress != nullptr && D.Progress->BarStarted != nullptr) {
    D.Progress->BarStarted(D.Progress->Context);
  }
}

VOID ShowStillWaiting(Download &D) {
  if (D.Progress != nullptr && D.Progress->StillWaiting != nullptr) {
    D.Progress->StillWaiting(D.Progress->Context);
  }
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

BOOLEAN OnlyBlanks(const CHAR8 *Text) {
  while (IsBlank(*Text)) {
    Text++;
  }
  return *Text == 0 ? TRUE : FALSE;
}

// A validator as it may go back to the server in If-Range: a strong entity tag ('"' tag '"'; a
// weak one, W/"...", must not be used there) or an HTTP date, printable characters only, short
// enough for the record. FALSE when Value is neither; Out is then empty.
BOOLEAN KeepValidator(const CHAR8 *Value, BOOLEAN EntityTag, CHAR8 (&Out)[DOWNLOAD_VALIDATOR_LENGTH]) {
  Out[0] = 0;
  if (Value == nullptr) {
    return FALSE;
  }
  while (IsBlank(*Value)) {
    Value++;
  }
  UINTN Length = 0;
  while (Value[Length] != 0) {
    const UINT8 Character = static_cast<UINT8>(Value[Length]);
    if (Character < 0x20 || Character > 0x7E || Length + 1 >= DOWNLOAD_VALIDATOR_LENGTH) {
      return FALSE;
    }
    Length++;
  }
  while (Length > 0 && IsBlank(Value[Length - 1])) {
    Length--;
  }
  if (EntityTag) {
    if (Length < 2 || Value[0] != '"' || Value[Length - 1] != '"') {
      return FALSE;
    }
    for (UINTN Index = 1; Index + 1 < Length; Index++) {
      if (Value[Index] == '"' || Value[Index] == ' ') {
        return FALSE;
      }
    }
  } else if (Length == 0) {
    return FALSE;
  }
  CopyMem(Out, Value, Length);
  Out[Length] = 0;
  return TRUE;
}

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

// A Content-Range value "bytes First-Last/Total" (Total may be "*").
struct CONTENT_RANGE {
  BOOLEAN Valid;       // FALSE when there is none or it has another form; the rest is then not read
  UINTN First;
  UINTN Last;
  UINTN Total;
  BOOLEAN TotalKnown;  // FALSE for "*"
};

BOOLEAN ReadContentRange(const CHAR8 *Value, CONTENT_RANGE *Range) {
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
  if (EFI_ERROR(AsciiStrDecimalToUintnS(Value + 6, &Cursor, &Range->First)) || Cursor == Value + 6 ||
      *Cursor != '-') {
    return FALSE;
  }
  CHAR8 *Next = nullptr;
  if (EFI_ERROR(AsciiStrDecimalToUintnS(Cursor + 1, &Next, &Range->Last)) || Next == Cursor + 1 || *Next != '/') {
    return FALSE;
  }
  if (Next[1] == '*') {
    Range->TotalKnown = FALSE;
    Range->Total = 0;
    return Range->First <= Range->Last && OnlyBlanks(Next + 2);
  }
  CHAR8 *End = nullptr;
  if (EFI_ERROR(AsciiStrDecimalToUintnS(Next + 1, &End, &Range->Total)) || End == Next + 1) {
    return FALSE;
  }
  Range->TotalKnown = TRUE;
  // Anything after the total ("/5000, 0-9/5000", "/5000x") makes it another answer than it seems.
  return Range->First <= Range->Last && Range->Last < Range->Total && OnlyBlanks(End);
}

CONTENT_RANGE ParseContentRange(const CHAR8 *Value) {
  CONTENT_RANGE Range = {};
  Range.Valid = ReadContentRange(Value, &Range);
  return Range;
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
        ShowStillWaiting(D);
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
    SetError(D, ERROR_CODE_NETWORK_DRIVER);
    return EFI_NOT_FOUND;
  }

  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(D.NicHandle, &gEfiHttpServiceBindingProtocolGuid,
                                        reinterpret_cast<VOID **>(&Binding), gImageHandle, nullptr,
                                        EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
  if (EFI_ERROR(Status) || Binding == nullptr) {
    DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: No Service Binding Protocol Found via OpenProtocol\n");
    SetError(D, ERROR_CODE_NETWORK_DRIVER);
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  }
  D.Binding = Binding;

  Status = D.Binding->CreateChild(D.Binding, &D.Child);
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: EFI_HTTP_SERVICE_BINDING_PROTOCOL CreateChild Failed\n");
    D.Child = nullptr;
    SetError(D, ERROR_CODE_NETWORK_DRIVER);
    return Status;
  }

  EFI_HTTP_PROTOCOL *Http = nullptr;
  Status = gBS->HandleProtocol(D.Child, &gEfiHttpProtocolGuid, reinterpret_cast<VOID **>(&Http));
  if (EFI_ERROR(Status) || Http == nullptr) {
    DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: Failed to Get EFI_HTTP_PROTOCOL_GUID handle (child)\n");
    SetError(D, ERROR_CODE_NETWORK_DRIVER);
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
    SetError(D, ERROR_CODE_HTTP_CONFIGURE);
    return Status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS PrepareRequest(Download &D) {
  DOWNLOAD_FILE_DATA *Record = D.Record;
  EFI_STATUS Status = StrnCpyS(D.Url, kUrlLength, Record->DownloadUrl, kUrlLength);
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: FQDN BootURL creation failed for DownloadUrl, Status = %d\n", Status);
    SetError(D, ERROR_CODE_GENERIC);
    return Status;
  }
  Status = StrCatS(D.Url, kUrlLength, Record->Filename);
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: FQDN BootURL creation failed for Filename, Status = %d\n", Status);
    SetError(D, ERROR_CODE_GENERIC);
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
  D.RequestHeaderCount = 4;
  // The rest is wanted only if it belongs to the same file as the bytes kept: a server whose file
  // has changed answers with the new one whole.
  if (D.Resume && Record->Validator[0] != 0) {
    D.RequestHeaders[4] = {const_cast<CHAR8 *>("If-Range"), Record->Validator};
    D.RequestHeaderCount = 5;
    D.AskedIfRange = TRUE;
  }
  D.RequestData.Method = HttpMethodGet;
  D.RequestData.Url = D.Url;
  D.RequestMessage.Data.Request = &D.RequestData;
  D.RequestMessage.HeaderCount = D.RequestHeaderCount;
  D.RequestMessage.Headers = D.RequestHeaders;
  D.RequestMessage.BodyLength = 0;
  D.RequestMessage.Body = nullptr;

  Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RequestNotify, nullptr, &D.RequestEvent);
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: Event Creation Failed\n");
    D.RequestEvent = nullptr;
    SetError(D, ERROR_CODE_GENERIC);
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
    if (D.Progress != nullptr && D.Progress->DownloadStarted != nullptr) {
      D.Progress->DownloadStarted(D.Progress->Context, &D.StartTime);
    }
    DEBUG_LOG(u"DEBUG: Download Started %t from %s\n", &D.StartTime, D.Url);
  }
  ShowBarStart(D);
  if (gDebugLogging) {
    for (UINTN Index = 0; Index < D.RequestHeaderCount; Index++) {
      LogHeader(u"DEBUG: FileDownloader(): Request header: %s: %s\n", D.RequestHeaders[Index]);
    }
  }
}

EFI_STATUS SendRequest(Download &D) {
  EFI_STATUS Status = D.Http->Request(D.Http, &D.RequestToken);
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: Making Http request Failed. Status = %d Request Token Status = %d\n",
              Status, D.RequestToken.Status);
    SetError(D, Status == EFI_NOT_FOUND || Status == EFI_NO_MAPPING ? ERROR_CODE_HOST_UNREACHABLE
                : Status == EFI_TIMEOUT                             ? ERROR_CODE_REQUEST_TIMEOUT
                                                                    : ERROR_CODE_DOWNLOAD_FAILED);
    return Status;
  }
  Status = gRT->GetTime(&D.LastTime, nullptr);
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: GetTime Failed #1\n");
    SetError(D, ERROR_CODE_GENERIC);
    return Status;
  }
  if (!WaitForFlag(D, &RequestDone, FALSE)) {
    EFI_STATUS CancelStatus = D.Http->Cancel(D.Http, &D.RequestToken);
    DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: Request() timeout and canceled. Status = %d\n", CancelStatus);
    SetError(D, ERROR_CODE_NETWORK_TIMEOUT);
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
    SetError(D, ERROR_CODE_GENERIC);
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
    SetError(D, ERROR_CODE_DOWNLOAD_FAILED);
    *D.HttpStatus = D.ResponseData.StatusCode;
    return Status;
  }

  // The layer may have answered within Response() already: whichever way this returns, the header
  // list it placed in the message is ours to free.
  Status = gRT->GetTime(&D.LastTime, nullptr);
  if (EFI_ERROR(Status)) {
    DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: GetTime Failed #2\n");
    SetError(D, ERROR_CODE_GENERIC);
  } else if (!WaitForFlag(D, &ResponseDone, TRUE)) {
    D.Http->Cancel(D.Http, &D.ResponseToken);
    SetError(D, ERROR_CODE_NETWORK_TIMEOUT);
    DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: Response() timeout and canceled. Host Not Responding.\n");
    Status = EFI_ABORTED;
  }
  D.ResponseHeaders = D.ResponseMessage.Headers;
  D.ResponseHeaderCount = D.ResponseMessage.HeaderCount;
  return Status;
}

// Whether the first response's status carries a body to store, and whether that body starts the
// file afresh (TRUE in *Afresh) or may continue the record.
EFI_STATUS ClassifyStatus(Download &D, BOOLEAN *Afresh) {
  const UINT32 Code = D.ResponseData.StatusCode;
  *D.HttpStatus = Code;
  DEBUG_LOG(u"DEBUG: FileDownloader(): EFI_HTTP_STATUS_CODE[%d] [%ls]\n", Code, HttpStatusText(Code));
  // Only 200 and 206 carry the file. An interim answer (1xx) is not the answer, and 202 or 204
  // carry something else or nothing: stored as the file, they would be a wrong file.
  switch (Code) {
    case HTTP_STATUS_200_OK:
      DEBUG_LOG(u"DEBUG: FileDownloader(): Forced resume OFF\n");
      *Afresh = TRUE;
      return EFI_SUCCESS;
    case HTTP_STATUS_206_PARTIAL_CONTENT:
      *Afresh = D.Resume ? FALSE : TRUE;
      return EFI_SUCCESS;
    case HTTP_STATUS_416_REQUESTED_RANGE_NOT_SATISFIED:
      SetError(D, ERROR_CODE_RANGE_REFUSED);
      DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: Response() with HTTP_STATUS_416_REQUESTED_RANGE_NOT_SATISFIED\n");
      return EFI_ABORTED;
    default:
      SetError(D, ERROR_CODE_DOWNLOAD_FAILED);
      DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: Response() Remote host returned error.\n");
      return EFI_ABORTED;
  }
}

// What the first response's headers say about its body.
struct FIRST_HEADERS {
  BOOLEAN HaveLength;          // a Content-Length was sent (the last one counts)
  EFI_STATUS LengthStatus;     // whether its value is a number
  UINTN Length;
  const CHAR8 *ContentRange;   // the last Content-Range value, or NULL
  const CHAR8 *Conflict;       // the name of a header sent twice with different values, or NULL
  const CHAR8 *ETag;           // the first of each, or NULL
  const CHAR8 *LastModified;
};

// Two values of one header that say different things: the answer cannot be read one way (a
// message with two different lengths or ranges is refused, not guessed at).
BOOLEAN SameLength(EFI_STATUS FirstStatus, UINTN First, EFI_STATUS SecondStatus, UINTN Second) {
  if (EFI_ERROR(FirstStatus) || EFI_ERROR(SecondStatus)) {
    return EFI_ERROR(FirstStatus) && EFI_ERROR(SecondStatus) ? TRUE : FALSE;
  }
  return First == Second ? TRUE : FALSE;
}

BOOLEAN SameText(const CHAR8 *First, const CHAR8 *Second) {
  while (IsBlank(*First)) {
    First++;
  }
  while (IsBlank(*Second)) {
    Second++;
  }
  return AsciiStrCmp(First, Second) == 0 ? TRUE : FALSE;
}

// Logs every header and picks out the two that place the body. With a resumption under way each
// Content-Length is logged as the length that remains.
VOID ReadHeaders(const Download &D, BOOLEAN Afresh, FIRST_HEADERS *Headers) {
  Headers->HaveLength = FALSE;
  Headers->LengthStatus = EFI_SUCCESS;
  Headers->Length = 0;
  Headers->ContentRange = nullptr;
  Headers->Conflict = nullptr;
  Headers->ETag = nullptr;
  Headers->LastModified = nullptr;
  for (UINTN Index = 0; Index < D.ResponseHeaderCount; Index++) {
    const EFI_HTTP_HEADER &Header = D.ResponseHeaders[Index];
    if (Header.FieldName == nullptr || Header.FieldValue == nullptr) {
      continue;
    }
    if (gDebugLogging) {
      LogHeader(u"DEBUG: FileDownloader(): Response header: %s: %s\n", Header);
    }
    if (AsciiStriCmp(Header.FieldName, "ETag") == 0 && Headers->ETag == nullptr) {
      Headers->ETag = Header.FieldValue;
    }
    if (AsciiStriCmp(Header.FieldName, "Last-Modified") == 0 && Headers->LastModified == nullptr) {
      Headers->LastModified = Header.FieldValue;
    }
    if (AsciiStriCmp(Header.FieldName, "Content-Range") == 0) {
      if (Headers->ContentRange != nullptr && !SameText(Headers->ContentRange, Header.FieldValue)) {
        Headers->Conflict = "Content-Range";
      }
      Headers->ContentRange = Header.FieldValue;
    }
    if (AsciiStriCmp(Header.FieldName, "Content-Length") != 0) {
      continue;
    }
    UINTN Length = 0;
    const EFI_STATUS LengthStatus = ParseLength(Header.FieldValue, &Length);
    if (Headers->HaveLength && !SameLength(Headers->LengthStatus, Headers->Length, LengthStatus, Length)) {
      Headers->Conflict = "Content-Length";
    }
    Headers->LengthStatus = LengthStatus;
    Headers->Length = Length;
    Headers->HaveLength = TRUE;
    if (!Afresh) {
      DEBUG_LOG(u"DEBUG: Resume download remaining length [%d]\n", static_cast<UINT32>(Headers->Length));
    }
  }
}

// Forgets what an earlier attempt stored: the next attempt fetches the whole file.
VOID ResetRecord(DOWNLOAD_FILE_DATA *Record) {
  Record->Validator[0] = 0;
  Record->Downloaded = 0;
  Record->Completed = 0;
  Record->WritePointer = nullptr;
  if (Record->FileBuffer != nullptr) {
    FreePool(Record->FileBuffer);
    Record->FileBuffer = nullptr;
  }
}

// A 206 to a request for the whole file must say that it is the whole file: a range from byte 0
// to the last byte of a file of known size, as long as its Content-Length. Anything else (no
// Content-Range, an unknown total, a part) stored from byte 0 would be a wrong file.
BOOLEAN IsWholeFile(const FIRST_HEADERS &Headers, const CONTENT_RANGE &Range) {
  return Range.Valid && Range.TotalKnown && Range.First == 0 && Range.Last + 1 == Range.Total &&
                 (!Headers.HaveLength || EFI_ERROR(Headers.LengthStatus) || Headers.Length == Range.Total)
             ? TRUE
             : FALSE;
}

EFI_STATUS CheckWholeFile(Download &D, const FIRST_HEADERS &Headers, const CONTENT_RANGE &Range) {
  if (D.ResponseData.StatusCode != HTTP_STATUS_206_PARTIAL_CONTENT || IsWholeFile(Headers, Range)) {
    return EFI_SUCCESS;
  }
  DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: Content-Range is not the whole file\n");
  SetError(D, ERROR_CODE_DOWNLOAD_FAILED);
  return EFI_ABORTED;
}

// Whether the answer names another version of the file than the one the record's bytes belong
// to: a validator of the same kind that differs (a server that ignores If-Range may still send
// it with a part of its new file).
BOOLEAN OtherVersion(const DOWNLOAD_FILE_DATA *Record, const FIRST_HEADERS &Headers) {
  if (Record->Validator[0] == 0) {
    return FALSE;
  }
  const BOOLEAN KeptTag = Record->Validator[0] == '"' ? TRUE : FALSE;
  CHAR8 Sent[DOWNLOAD_VALIDATOR_LENGTH];
  if (!KeepValidator(KeptTag ? Headers.ETag : Headers.LastModified, KeptTag, Sent)) {
    return FALSE;
  }
  return AsciiStrCmp(Sent, Record->Validator) != 0 ? TRUE : FALSE;
}

// A partial answer is appended only where it continues exactly where the record stops and ends
// at the last byte of the file the record holds, its Content-Length (when sent) the length of
// that range, and it is not another version of the file; anything else would stitch the file from
// wrong pieces, so the record is reset for the next attempt. An answer that is the whole file from
// byte 0 is taken like an answer of 200 (TRUE in *Afresh).
EFI_STATUS ContinueRecord(Download &D, const FIRST_HEADERS &Headers, const CONTENT_RANGE &Range, BOOLEAN *Afresh) {
  DOWNLOAD_FILE_DATA *Record = D.Record;
  if (Range.Valid && Range.TotalKnown && Range.First == Record->Downloaded && Range.Total == Record->ContentLength &&
      Range.Last + 1 == Range.Total &&
      (!Headers.HaveLength || (!EFI_ERROR(Headers.LengthStatus) && Headers.Length == Range.Last - Range.First + 1)) &&
      !OtherVersion(Record, Headers)) {
    return EFI_SUCCESS;
  }
  if (OtherVersion(Record, Headers)) {
    // What is kept belongs to a file the server no longer has: whatever came with it is stale too.
    DEBUG_LOG(u"DEBUG: FileDownloader(): The file has changed on the server, download restarts\n");
    Record->Replaced = 1;
  }
  if (IsWholeFile(Headers, Range)) {
    DEBUG_LOG(u"DEBUG: FileDownloader(): Forced resume OFF\n");
    *Afresh = TRUE;
    return EFI_SUCCESS;
  }
  DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: Content-Range does not continue at [%d], download restarts\n",
            static_cast<UINT32>(Record->Downloaded));
  ResetRecord(Record);
  SetError(D, ERROR_CODE_DOWNLOAD_FAILED);
  return EFI_ABORTED;
}

// The length a fresh file buffer is sized by: Content-Length, which must be there, be a number and
// not be zero, since there is nothing else safe to size the buffer by.
EFI_STATUS NewFileLength(Download &D, const FIRST_HEADERS &Headers, UINTN *Length) {
  if (Headers.HaveLength && EFI_ERROR(Headers.LengthStatus)) {
    DEBUG_LOG(u"ERROR: AsciiStrDecimalToUintnS Failed\n");
    SetError(D, ERROR_CODE_GENERIC);
    return Headers.LengthStatus;
  }
  if (!Headers.HaveLength || Headers.Length == 0) {
    DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: Response without a usable Content-Length\n");
    SetError(D, ERROR_CODE_GENERIC);
    return EFI_PROTOCOL_ERROR;
  }
  *Length = Headers.Length;
  return EFI_SUCCESS;
}

// A new file buffer of Length bytes, replacing whatever an earlier attempt stored.
EFI_STATUS StartAfresh(Download &D, UINTN Length) {
  DOWNLOAD_FILE_DATA *Record = D.Record;
  D.Resume = FALSE;
  ResetRecord(Record);
  Record->ContentLength = Length;
  Record->FileBuffer = static_cast<UINT8 *>(AllocateZeroPool(Record->ContentLength));
  if (Record->FileBuffer == nullptr) {
    DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: AllocateZeroPool for contents failed\n");
    SetError(D, ERROR_CODE_GENERIC);
    return EFI_OUT_OF_RESOURCES;
  }
  Record->WritePointer = Record->FileBuffer;
  return EFI_SUCCESS;
}

// The version the new bytes belong to, for a later resumption: a strong ETag, else Last-Modified.
// A resumption asked with If-Range that gets the whole file instead was answered with a changed
// file: the caller learns it from Replaced.
VOID KeepVersion(Download &D, const FIRST_HEADERS &Headers, const CHAR8 *Before) {
  DOWNLOAD_FILE_DATA *Record = D.Record;
  if (!KeepValidator(Headers.ETag, TRUE, Record->Validator)) {
    KeepValidator(Headers.LastModified, FALSE, Record->Validator);
  }
  // A server that ignores ranges answers with the whole file too, the same version of it.
  if (D.AskedIfRange && AsciiStrCmp(Before, Record->Validator) != 0) {
    DEBUG_LOG(u"DEBUG: FileDownloader(): The file has changed on the server, taken whole from byte 0\n");
    Record->Replaced = 1;
  }
}

// The status line and headers of the first response decide how its body is stored: appended to
// the record where it continues it, or as the start of a file afresh.
EFI_STATUS AcceptFirstResponse(Download &D) {
  DOWNLOAD_FILE_DATA *Record = D.Record;
  BOOLEAN Afresh = FALSE;
  EFI_STATUS Status = ClassifyStatus(D, &Afresh);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  FIRST_HEADERS Headers;
  ReadHeaders(D, Afresh, &Headers);
  if (Headers.Conflict != nullptr) {
    DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: Two different %a headers\n", Headers.Conflict);
    SetError(D, ERROR_CODE_DOWNLOAD_FAILED);
    return EFI_ABORTED;
  }

  const UINTN BodyLength = D.ResponseMessage.BodyLength;
  if (BodyLength > kReceiveBufferSize) {
    // More than the layer was given room for: those bytes are not in the receive buffer.
    DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: Body [%d] longer than the receive buffer\n",
              static_cast<UINT32>(BodyLength));
    SetError(D, ERROR_CODE_DOWNLOAD_FAILED);
    return EFI_ABORTED;
  }
  const CONTENT_RANGE Range = ParseContentRange(Headers.ContentRange);
  Status = Afresh ? CheckWholeFile(D, Headers, Range) : ContinueRecord(D, Headers, Range, &Afresh);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // The room the body goes into: the rest of the file, or the whole of a new one. A body longer
  // than that is not this file.
  UINTN Room = Record->ContentLength - Record->Downloaded;
  if (Afresh) {
    Status = NewFileLength(D, Headers, &Room);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    // A file that can only be one size (a signature) announced at another is not that file:
    // refused before anything is allocated for it or a byte of it is kept.
    if (Record->ExpectedLength != 0 && Room != Record->ExpectedLength) {
      DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: Content-Length [%d] is not the file's size [%d]\n",
                static_cast<UINT32>(Room), static_cast<UINT32>(Record->ExpectedLength));
      SetError(D, ERROR_CODE_DOWNLOAD_FAILED);
      return EFI_ABORTED;
    }
  }
  if (BodyLength > Room) {
    DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: Body [%d] longer than Content-Length [%d]\n",
              static_cast<UINT32>(BodyLength), static_cast<UINT32>(Room));
    SetError(D, ERROR_CODE_DOWNLOAD_FAILED);
    return EFI_ABORTED;
  }
  if (Afresh) {
    CHAR8 Before[DOWNLOAD_VALIDATOR_LENGTH];
    CopyMem(Before, Record->Validator, sizeof(Before));
    Status = StartAfresh(D, Room);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    KeepVersion(D, Headers, Before);
  }
  Record->Downloaded += BodyLength;

  CopyMem(Record->WritePointer, D.ReceiveBuffer, BodyLength);
  D.LastPercent = Percentage(Record);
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
  SetError(D, ERROR_CODE_DOWNLOAD_FAILED);
  DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: Http Response Failed. Status[%d] Downloaded[%d]\n", Status,
            static_cast<UINT32>(D.Record->Downloaded));
  if (D.ResponseMessage.Body != nullptr && D.ResponseMessage.BodyLength != 0) {
    DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: Condition 4 Detected: EFI_HTTP_RESPONSE_DATA is NULL[%x] Previous "
              u"StatusCode[%x]\n",
              0, *D.HttpStatus);
    *D.HttpStatus = 0;
    if (Status == EFI_NOT_STARTED) {
      SetError(D, ERROR_CODE_NETWORK_DRIVER);
      D.LeaveChild = TRUE;
      return Status;
    }
    SetError(D, ERROR_CODE_NETWORK_TIMEOUT);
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
        SetError(D, ERROR_CODE_USER_CANCELLED);
        return EFI_ABORTED;
      }
    }

    if (ResponseDone == 0) {
      D.Http->Cancel(D.Http, &D.ResponseToken);
      DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR Poll TIMEOUT: Host Not Responding, HTTPS Request Cancelled\n");
      SetError(D, ERROR_CODE_NETWORK_TIMEOUT);
      Record->Completed = 0;
      return EFI_ABORTED;
    }
    // A chunk that completed with an error (the connection closed or was reset) carries no body;
    // going on would ask again and again without ever timing out.
    if (EFI_ERROR(D.ResponseToken.Status)) {
      DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: Http Response Failed. Status[%d] Downloaded[%d]\n",
                D.ResponseToken.Status, static_cast<UINT32>(Record->Downloaded));
      SetError(D, ERROR_CODE_NETWORK_TIMEOUT);
      Record->Completed = 0;
      return D.ResponseToken.Status;
    }

    // A layer that reports more than it was given room for has not put those bytes in the file:
    // counting them would take bytes that are not there for part of the file.
    if (Length > Room) {
      DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: Body [%d] longer than Content-Length [%d]\n",
                static_cast<UINT32>(Record->Downloaded + Length), static_cast<UINT32>(Record->ContentLength));
      SetError(D, ERROR_CODE_DOWNLOAD_FAILED);
      return EFI_ABORTED;
    }
    // A chunk that completes without a byte moves nothing on: asking again could go on for ever
    // without a wait ever running out. It counts as a chunk that failed.
    if (Length == 0) {
      DEBUG_LOG(u"DEBUG: FileDownloader(): ERROR: Response() completed without a byte. Downloaded[%d]\n",
                static_cast<UINT32>(Record->Downloaded));
      SetError(D, ERROR_CODE_NETWORK_TIMEOUT);
      Record->Completed = 0;
      return EFI_ABORTED;
    }
    Record->Downloaded += Length;
    Record->WritePointer += Length;
    D.Chunks++;
    const UINTN Percent = Percentage(Record);
    if (Percent != D.LastPercent) {
      D.LastPercent = Percent;
      ShowProgress(D, Percent);
    }
  }
  return EFI_SUCCESS;
}

VOID Complete(Download &D) {
  DOWNLOAD_FILE_DATA *Record = D.Record;
  ShowProgress(D, D.LastPercent);
  Record->Completed = 1;
  EFI_TIME EndTime;
  if (EFI_ERROR(gRT->GetTime(&EndTime, nullptr))) {
    return;
  }
  if (D.Progress != nullptr && D.Progress->DownloadCompleted != nullptr) {
    D.Progress->DownloadCompleted(D.Progress->Context, &EndTime);
  }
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
    SetError(D, ERROR_CODE_GENERIC);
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
  if (D.Progress != nullptr && D.Progress->DownloadEnded != nullptr) {
    D.Progress->DownloadEnded(D.Progress->Context);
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

EFI_STATUS FileDownloader(DOWNLOAD_FILE_DATA *Record, BOOLEAN Resume, UINT32 *ErrorCode, UINT32 *HttpStatus,
                          const NETWORK_PROGRESS *Progress) {
  if (Record == nullptr || ErrorCode == nullptr || HttpStatus == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Download D = {};
  D.Record = Record;
  // A resumption needs the bytes of the earlier attempt; without them the whole file is fetched.
  D.Resume = Resume && Record->FileBuffer != nullptr && Record->WritePointer != nullptr ? TRUE : FALSE;
  D.ErrorCode = ErrorCode;
  D.HttpStatus = HttpStatus;
  D.Progress = Progress;

  EFI_STATUS Status = Run(D);
  Cleanup(D);
  DEBUG_LOG(u"DEBUG: FileDownloader(): Returns witn Status = %d\n", Status);
  return Status;
}
