// Fuzz target: the HTTP answer as the downloader consumes it — status code, header list,
// Content-Length and Content-Range, body pieces of any length, completions that come at once or
// only after some polls, failures of the layer — through a scripted EFI_HTTP_PROTOCOL (no network).
//
// Input: a flags byte (bit 0: the call asks to resume; bits 1, 6 and 7 all set: debug logging;
// bit 2: the record holds an earlier attempt, then its ContentLength and Downloaded follow as
// lengths, reduced to fit; bit 3: a second call resumes whatever the first one left, with If-Range
// when the first answer gave a validator; bit 4: the n-th pool allocation fails, n a byte that
// follows; bit 5: the record is a signature's, of one valid size, 256 bytes), then the layer's
// script, read as the product
// calls the layer:
//   Request():  op byte: bits 0-1 outcome (0, 1 completes; 2 fails at once; 3 never completes),
//               bits 2-3 polls before completion, bits 4-6 the failure status.
//   Response(): op byte: bits 0-2 outcome (0-2 completes; 3 fails at once; 4 never completes;
//               5 completes with a failed token; 6 completes and F6 arrives; 7 completes and the
//               clock fails its next readings), bits 3-4 polls before completion, bits 5-7 the
//               failure status. Every completing response has a body length; the first one has a
//               status-code byte (modulo 64) before it and after it a header count byte and the
//               headers: a kind byte (bits 0-3 the name: 0-11 the table, ETag among them, 12 and
//               13 a text, 14 Last-Modified, 15 none; bits 4-6 the value's form, bit 7 values
//               near the body length, the range asked for and the file's size, by signed byte
//               offsets), then texts, lengths or, for values past 32 and 64 bits, two u32.
// A length (fuzzsupport::Reader::Length) is a byte up to 0xDF; 0xE0-0xFC and one more byte up to
// 7,423; 0xFD, 0xFE, 0xFF and a u16, u24, u32. Most runs move a few hundred bytes, and any size,
// megabyte files and pieces among them, is a prefix byte away.
// The body bytes are a stream of table bytes, so a piece stored at the wrong place is seen. When the
// script ends every further call fails at once.
//
// Checked: nothing written outside the pool blocks (ASan; the model's pool blocks are exact-size),
// success only with the whole file in place, a failed record whose stored bytes are the start of
// the file, no token left with the layer after the call, no pool memory or event left behind.
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "Library/BaseLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Protocol/Http.h"
#include "app/DebugLog.h"
#include "net/DownloadRecords.h"
#include "net/FileDownloader.h"
#include "net/NetworkInterface.h"
#include "boot/ProgressDialog.h"
#include "ui/Dialog.h"

namespace {

constexpr const char *kTarget = "downloader";
constexpr UINTN kPoolLimit = 4u << 20;  // room for a file of a few receive buffers
// Flags bits 1, 6 and 7 together turn the debug log on: a logged run costs about twice another, and
// one random flags byte in eight is enough to explore the logging.
constexpr uint8_t kLogging = 0xC2;

constexpr EFI_STATUS kFailures[8] = {EFI_DEVICE_ERROR,     EFI_TIMEOUT,        EFI_NOT_STARTED,
                                     EFI_CONNECTION_RESET, EFI_CONNECTION_FIN, EFI_ACCESS_DENIED,
                                     EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND};

constexpr const char *kHeaderNames[12] = {"Content-Length", "Content-Range", "content-length", "CONTENT-RANGE",
                                          "Content-Type",   "Connection",    "Server",         "Content-Lengthx",
                                          "Content-Range ", "Accept-Ranges", "",               "ETag"};

// The bytes a layer sends and the bytes of an earlier attempt come from two tables of random bytes
// whose length is a prime larger than any file the pool can hold: a piece stored at the wrong
// place, by any distance, or a kept byte where a delivered one belongs, is seen. Byte K of a
// stream is Table[K % kPatternPeriod]; megabytes of it per run are copies and compares of the
// table, not a computation per byte.
constexpr size_t kPatternPeriod = 4194319;
static_assert(kPatternPeriod > kPoolLimit, "a misplaced piece must not land on the same pattern");

struct Pattern {
  std::vector<uint8_t> Table;
  explicit Pattern(uint64_t Seed) : Table(kPatternPeriod) { Generate(Seed); }

  // Megabytes once per process: kept out of the coverage and the sanitizer's check of each store.
  __attribute__((no_sanitize("coverage", "address"), noinline)) void Generate(uint64_t Seed) {
    uint64_t X = Seed;
    for (size_t I = 0; I < Table.size(); I += 8) {
      X += 0x9E3779B97F4A7C15ull;
      uint64_t Z = X;
      Z = (Z ^ (Z >> 30)) * 0xBF58476D1CE4E5B9ull;
      Z = (Z ^ (Z >> 27)) * 0x94D049BB133111EBull;
      Z ^= Z >> 31;
      for (size_t B = 0; B < 8 && I + B < Table.size(); ++B) Table[I + B] = static_cast<uint8_t>(Z >> (8 * B));
    }
  }
};

// Never destroyed: the tables outlive every run.
const Pattern &Sent() {
  static const Pattern *P = new Pattern(1);
  return *P;
}
const Pattern &Earlier() {
  static const Pattern *P = new Pattern(2);
  return *P;
}

// Calls Piece(Offset in the stream's bytes, table bytes, length) for the stream's bytes From..From+Length.
template <class F>
__attribute__((no_sanitize("coverage"))) bool ForPieces(const Pattern &P, uint64_t From, size_t Length, F Piece) {
  size_t At = static_cast<size_t>(From % kPatternPeriod);
  size_t Done = 0;
  while (Done < Length) {
    const size_t N = Length - Done < kPatternPeriod - At ? Length - Done : kPatternPeriod - At;
    if (!Piece(Done, P.Table.data() + At, N)) return false;
    Done += N;
    At = 0;
  }
  return true;
}

void FillPattern(uint8_t *Out, const Pattern &P, uint64_t From, size_t Length) {
  if (Length != 0 && __asan_region_is_poisoned(Out, Length) != nullptr) {
    fuzzsupport::Broken(kTarget, "bytes written outside a pool block: " + std::to_string(Length) + " from " +
                                     std::to_string(reinterpret_cast<uintptr_t>(Out)));
  }
  ForPieces(P, From, Length, [&](size_t Offset, const uint8_t *Bytes, size_t N) {
    std::memcpy(Out + Offset, Bytes, N);
    return true;
  });
}

struct Header {
  std::optional<std::string> Name;
  std::optional<std::string> Value;
};

// What one completing call delivers, decided when the product makes the call.
struct Answer {
  EFI_HTTP_TOKEN *Token = nullptr;
  bool IsResponse = false;
  unsigned PollsLeft = 0;
  EFI_STATUS TokenStatus = EFI_SUCCESS;
  bool PressF6 = false;
  bool ClockFails = false;
  uint8_t StatusCode = 0;
  std::vector<Header> Headers;
  size_t BodyLength = 0;
};

// The scripted network driver: made once with the machine, its service binding installed for good;
// Start and Finish bracket each run.
class Layer {
 public:
  explicit Layer(sim::Machine &M) : M_(M) {
    Box_.Protocol = {&GetModeData, &Configure, &Request, &Cancel, &Response, &Poll};
    Box_.Owner = this;
    Binding_.Binding = {&CreateChild, &DestroyChild};
    Binding_.Owner = this;
  }

  EFI_SERVICE_BINDING_PROTOCOL *Binding() { return &Binding_.Binding; }
  // A run reads its script from In; FileSize is the size of the file on the server's side, when
  // the record knows one.
  void Start(fuzzsupport::Reader &In, uint64_t FileSize) {
    In_ = &In;
    FileSize_ = FileSize;
    Configured_ = false;
    RangeStart_ = 0;
    Pending_.reset();
    Delivered_ = 0;
  }
  // The children the product left (it leaves one the layer answered EFI_NOT_STARTED for) go, as
  // with the driver itself at the end of the boot.
  void Finish() {
    for (EFI_HANDLE Child : Children_) {
      if (EFI_ERROR(M_.Handles().Uninstall(Child, gEfiHttpProtocolGuid))) {
        fuzzsupport::Broken(kTarget, "a child of the layer lost its protocol");
      }
    }
    Children_.clear();
    Pending_.reset();
    In_ = nullptr;
  }
  bool HasPending() const { return Pending_.has_value(); }
  // How many body bytes were delivered so far: byte K of them is byte K of Sent(), so the count
  // says everything about them.
  uint64_t Delivered() const { return Delivered_; }

 private:
  struct ProtocolBox {
    EFI_HTTP_PROTOCOL Protocol;
    Layer *Owner;
  };
  struct BindingBox {
    EFI_SERVICE_BINDING_PROTOCOL Binding;
    Layer *Owner;
  };
  static Layer &Of(EFI_HTTP_PROTOCOL *This) { return *reinterpret_cast<ProtocolBox *>(This)->Owner; }
  static Layer &Of(EFI_SERVICE_BINDING_PROTOCOL *This) { return *reinterpret_cast<BindingBox *>(This)->Owner; }

  static EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *Child) {
    Layer &L = Of(This);
    if (Child == nullptr) return EFI_INVALID_PARAMETER;
    EFI_HANDLE Handle = nullptr;
    EFI_STATUS Status = L.M_.InstallProtocol(Handle, gEfiHttpProtocolGuid, &L.Box_.Protocol);
    if (EFI_ERROR(Status)) return Status;
    *Child = Handle;
    L.Children_.push_back(Handle);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE Child) {
    Layer &L = Of(This);
    if (L.Pending_) fuzzsupport::Broken(kTarget, "child destroyed with a token still pending");
    auto It = std::find(L.Children_.begin(), L.Children_.end(), Child);
    if (It == L.Children_.end()) return EFI_INVALID_PARAMETER;
    L.Children_.erase(It);
    L.Configured_ = false;
    return L.M_.Handles().Uninstall(Child, gEfiHttpProtocolGuid);
  }

  static EFI_STATUS EFIAPI GetModeData(EFI_HTTP_PROTOCOL *, EFI_HTTP_CONFIG_DATA *) { return EFI_UNSUPPORTED; }

  static EFI_STATUS EFIAPI Configure(EFI_HTTP_PROTOCOL *This, EFI_HTTP_CONFIG_DATA *Config) {
    Layer &L = Of(This);
    if (Config == nullptr) {
      L.Pending_.reset();  // a reset drops pending tokens without signalling them
      L.Configured_ = false;
      return EFI_SUCCESS;
    }
    if (L.Configured_) return EFI_ALREADY_STARTED;
    L.Configured_ = true;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Request(EFI_HTTP_PROTOCOL *This, EFI_HTTP_TOKEN *Token) {
    Layer &L = Of(This);
    if (!L.Configured_) return EFI_NOT_STARTED;
    if (Token == nullptr || Token->Message == nullptr || Token->Message->Data.Request == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (L.In_->Empty()) return EFI_DEVICE_ERROR;
    const uint8_t Op = L.In_->U8();
    const unsigned Outcome = Op & 3;
    if (Outcome == 2) return kFailures[(Op >> 4) & 7];
    L.Expect(Token);
    L.RangeStart_ = RangeStartOf(*Token->Message);
    Answer A;
    A.Token = Token;
    A.PollsLeft = Outcome == 3 ? ~0u : (Op >> 2) & 3;
    return L.Begin(std::move(A));
  }

  static EFI_STATUS EFIAPI Response(EFI_HTTP_PROTOCOL *This, EFI_HTTP_TOKEN *Token) {
    Layer &L = Of(This);
    if (!L.Configured_) return EFI_NOT_STARTED;
    if (Token == nullptr || Token->Message == nullptr) return EFI_INVALID_PARAMETER;
    if (L.In_->Empty()) return EFI_CONNECTION_FIN;
    const uint8_t Op = L.In_->U8();
    const unsigned Outcome = Op & 7;
    const EFI_STATUS Failure = kFailures[Op >> 5];
    if (Outcome == 3) return Failure;
    L.Expect(Token);
    Answer A;
    A.Token = Token;
    A.IsResponse = true;
    A.PollsLeft = Outcome == 4 ? ~0u : (Op >> 3) & 3;
    A.TokenStatus = Outcome == 5 ? Failure : EFI_SUCCESS;
    A.PressF6 = Outcome == 6;
    A.ClockFails = Outcome == 7;
    if (Outcome != 5) {
      const bool First = Token->Message->Data.Response != nullptr;
      if (First) A.StatusCode = L.In_->U8() % 64;  // every value the enumeration can hold, the unknown 42-63 too
      A.BodyLength = L.In_->Length();
      if (First) {
        const unsigned Count = L.In_->U8() % 13;
        for (unsigned I = 0; I < Count; ++I) A.Headers.push_back(L.ReadHeader(A.BodyLength));
      }
    }
    return L.Begin(std::move(A));
  }

  static EFI_STATUS EFIAPI Cancel(EFI_HTTP_PROTOCOL *This, EFI_HTTP_TOKEN *Token) {
    Layer &L = Of(This);
    if (!L.Configured_) return EFI_NOT_STARTED;
    if (!L.Pending_ || (Token != nullptr && Token != L.Pending_->Token)) return EFI_NOT_FOUND;
    EFI_HTTP_TOKEN *Cancelled = L.Pending_->Token;
    L.Pending_.reset();
    Cancelled->Status = EFI_ABORTED;
    L.M_.BootServices()->SignalEvent(Cancelled->Event);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Poll(EFI_HTTP_PROTOCOL *This) {
    Layer &L = Of(This);
    if (!L.Configured_) return EFI_NOT_STARTED;
    if (L.Pending_ && L.Pending_->PollsLeft != ~0u && L.Pending_->PollsLeft-- == 0) L.Complete();
    return EFI_SUCCESS;
  }

  void Expect(EFI_HTTP_TOKEN *Token) {
    if (Pending_) fuzzsupport::Broken(kTarget, "a token handed to the layer while another one is pending");
    if (Token->Event == nullptr) fuzzsupport::Broken(kTarget, "a token without an event");
  }

  EFI_STATUS Begin(Answer A) {
    Pending_ = std::move(A);
    if (Pending_->PollsLeft == 0) Complete();
    return EFI_SUCCESS;
  }

  // The first byte the request's "Range: bytes=N-" asks for.
  static uint64_t RangeStartOf(const EFI_HTTP_MESSAGE &Request) {
    for (UINTN I = 0; Request.Headers != nullptr && I < Request.HeaderCount; ++I) {
      const EFI_HTTP_HEADER &H = Request.Headers[I];
      if (H.FieldName != nullptr && H.FieldValue != nullptr && std::strcmp(H.FieldName, "Range") == 0 &&
          std::strncmp(H.FieldValue, "bytes=", 6) == 0) {
        return std::strtoull(H.FieldValue + 6, nullptr, 10);
      }
    }
    return 0;
  }

  int64_t Delta() { return static_cast<int8_t>(In_->U8()); }

  static std::string Number(int64_t Value) { return Value < 0 ? "-" + std::to_string(-Value) : std::to_string(Value); }

  Header ReadHeader(size_t BodyLength) {
    Header H;
    const uint8_t Kind = In_->U8();
    const unsigned Name = Kind & 15;
    if (Name < 12) {
      H.Name = kHeaderNames[Name];
    } else if (Name < 14) {
      H.Name = In_->Text();
    } else if (Name == 14) {
      H.Name = "Last-Modified";
    }
    if ((Kind & 0x80) != 0) {
      // Values a server derives from the answer and the request: a length near the body's, a
      // range near the one asked for, a total near the file's size.
      const int64_t Body = static_cast<int64_t>(BodyLength);
      if (((Kind >> 4) & 7) < 4) {
        H.Value = Number(Body + Delta());
      } else {
        const int64_t Start = static_cast<int64_t>(RangeStart_) + Delta();
        const int64_t Last = Start + Body - 1 + Delta();
        const int64_t Total = FileSize_ != 0 ? static_cast<int64_t>(FileSize_) : Start + Body;
        H.Value = "bytes " + Number(Start) + "-" + Number(Last) + "/" +
                  (((Kind >> 4) & 7) == 7 ? std::string("*") : Number(Total + Delta()));
      }
      return H;
    }
    switch ((Kind >> 4) & 7) {
      case 0:
      case 1:
        H.Value = In_->Text();
        break;
      case 2:
        break;  // no value
      case 3:
        H.Value = std::to_string(In_->Length());
        break;
      case 4:
        H.Value = std::to_string(In_->U32()) + std::to_string(In_->U32());  // past 32 bits, at times past 64
        break;
      case 5:
      case 6: {
        const uint32_t First = In_->Length();
        const uint32_t Last = In_->Length();
        H.Value = "bytes " + std::to_string(First) + "-" + std::to_string(Last) + "/" +
                  (((Kind >> 4) & 7) == 6 ? std::string("*") : std::to_string(In_->Length()));
        break;
      }
      default:
        H.Value = " " + std::to_string(In_->Length()) + "\t";
        break;
    }
    return H;
  }

  char *PoolCopy(const std::string &Text) {
    void *P = nullptr;
    if (M_.BootServices()->AllocatePool(EfiBootServicesData, Text.size() + 1, &P) != EFI_SUCCESS) return nullptr;
    std::memcpy(P, Text.c_str(), Text.size() + 1);
    return static_cast<char *>(P);
  }

  // The layer's header list: pool memory the caller frees, names and values each their own block.
  EFI_STATUS GiveHeaders(EFI_HTTP_MESSAGE *Message, const std::vector<Header> &Headers) {
    Message->HeaderCount = 0;
    Message->Headers = nullptr;
    if (Headers.empty()) return EFI_SUCCESS;
    EFI_BOOT_SERVICES *Bs = M_.BootServices();
    void *List = nullptr;
    if (Bs->AllocatePool(EfiBootServicesData, Headers.size() * sizeof(EFI_HTTP_HEADER), &List) != EFI_SUCCESS) {
      return EFI_OUT_OF_RESOURCES;
    }
    auto *Out = static_cast<EFI_HTTP_HEADER *>(List);
    for (size_t I = 0; I < Headers.size(); ++I) {
      Out[I].FieldName = Headers[I].Name ? PoolCopy(*Headers[I].Name) : nullptr;
      Out[I].FieldValue = Headers[I].Value ? PoolCopy(*Headers[I].Value) : nullptr;
      if ((Headers[I].Name && Out[I].FieldName == nullptr) || (Headers[I].Value && Out[I].FieldValue == nullptr)) {
        for (size_t J = 0; J <= I; ++J) {
          if (Out[J].FieldName != nullptr) Bs->FreePool(Out[J].FieldName);
          if (Out[J].FieldValue != nullptr) Bs->FreePool(Out[J].FieldValue);
        }
        Bs->FreePool(List);
        return EFI_OUT_OF_RESOURCES;
      }
    }
    Message->HeaderCount = Headers.size();
    Message->Headers = Out;
    return EFI_SUCCESS;
  }

  void Complete() {
    Answer A = std::move(*Pending_);
    Pending_.reset();
    EFI_HTTP_MESSAGE *Message = A.Token->Message;
    EFI_STATUS Status = A.TokenStatus;
    if (A.IsResponse && Status == EFI_SUCCESS) {
      if (Message->Data.Response != nullptr) {
        Message->Data.Response->StatusCode = static_cast<EFI_HTTP_STATUS_CODE>(A.StatusCode);
        Status = GiveHeaders(Message, A.Headers);
      }
      if (Status == EFI_SUCCESS) {
        size_t Length = A.BodyLength < Message->BodyLength ? A.BodyLength : Message->BodyLength;
        if (Length > 0 && Message->Body == nullptr) fuzzsupport::Broken(kTarget, "a response without a body buffer");
        if (Length > 0) FillPattern(static_cast<uint8_t *>(Message->Body), Sent(), Delivered_, Length);
        Delivered_ += Length;
        Message->BodyLength = Length;
      }
    }
    A.Token->Status = Status;
    if (A.PressF6) M_.Keyboard().Type({sim::Key::F6()});
    if (A.ClockFails) M_.Clock().FailGetTime(EFI_DEVICE_ERROR, 1 + In_->U8() % 16);
    M_.BootServices()->SignalEvent(A.Token->Event);
  }

  sim::Machine &M_;
  fuzzsupport::Reader *In_ = nullptr;
  ProtocolBox Box_;
  BindingBox Binding_;
  bool Configured_ = false;
  std::vector<EFI_HANDLE> Children_;
  uint64_t RangeStart_ = 0;  // from the latest request
  uint64_t FileSize_ = 0;    // the size of the file on the server's side, when the record knows one
  std::optional<Answer> Pending_;
  uint64_t Delivered_ = 0;
};

// The checks below walk megabytes: kept out of the coverage, which would trace every byte.
#define NO_COVERAGE __attribute__((no_sanitize("coverage"), noinline))

// A stretch of a record's bytes: Length bytes of a pattern stream from From on.
struct Stretch {
  const Pattern *Source;
  uint64_t From;
  size_t Length;
};

// The bytes a record held before a call, as stretches of the two streams: at first the planted
// bytes of an earlier attempt; after a failed call what it kept, which the checks found to be
// stretches too. Described, not copied: megabytes at times.
struct Prior {
  std::vector<Stretch> Stretches;

  size_t size() const {
    size_t N = 0;
    for (const Stretch &S : Stretches) N += S.Length;
    return N;
  }
  // The first Count bytes.
  Prior Head(size_t Count) const {
    Prior P;
    for (const Stretch &S : Stretches) {
      if (Count == 0) break;
      const size_t N = S.Length < Count ? S.Length : Count;
      P.Stretches.push_back(Stretch{S.Source, S.From, N});
      Count -= N;
    }
    return P;
  }
  Prior Then(const Pattern &Source, uint64_t From, size_t Length) const {
    Prior P = *this;
    if (Length != 0) P.Stretches.push_back(Stretch{&Source, From, Length});
    return P;
  }
};

NO_COVERAGE bool IsPattern(const uint8_t *Bytes, size_t Count, const Pattern &P, uint64_t From) {
  if (Count != 0 && __asan_region_is_poisoned(const_cast<uint8_t *>(Bytes), Count) != nullptr) {
    fuzzsupport::Broken(kTarget, "the record counts bytes outside its file buffer");
  }
  return ForPieces(P, From, Count, [&](size_t Offset, const uint8_t *Expected, size_t N) {
    return std::memcmp(Bytes + Offset, Expected, N) == 0;
  });
}

// Whether the Count bytes at Bytes are what Expected describes (all of it, no more, no less).
NO_COVERAGE bool Holds(const uint8_t *Bytes, size_t Count, const Prior &Expected) {
  if (Count != Expected.size()) return false;
  size_t At = 0;
  for (const Stretch &S : Expected.Stretches) {
    if (!IsPattern(Bytes + At, S.Length, *S.Source, S.From)) return false;
    At += S.Length;
  }
  return true;
}

// The two ways a record's bytes may be right after a call: the deliveries from Mark on alone, or
// the bytes it held before followed by them.
Prior AllFresh(uint64_t Mark, size_t Fresh) { return Prior{}.Then(Sent(), Mark, Fresh); }
Prior Continued(const Prior &Before, uint64_t Mark, size_t Fresh) { return Before.Then(Sent(), Mark, Fresh); }

// One call and its checks. Prior holds the record's bytes before the call; the layer's deliveries
// of this call start at Mark. Returns the bytes the record keeps for a later call.
NO_COVERAGE Prior CheckCall(EFI_STATUS Status, UINT32 ErrorCode, const DOWNLOAD_FILE_DATA *R, const Prior &Before,
                            uint64_t Delivered, uint64_t Mark, Layer &L) {
  if (L.HasPending()) fuzzsupport::Broken(kTarget, "a token left with the layer after the call returned");
  if (R->ExpectedLength != 0 && R->FileBuffer != nullptr && R->ContentLength != R->ExpectedLength) {
    fuzzsupport::Broken(kTarget, "a buffer for a file of another size than its only one: " +
                                     std::to_string(R->ContentLength));
  }
  const uint64_t Fresh = Delivered - Mark;
  if (!EFI_ERROR(Status)) {
    if (R->Completed != 1 || R->FileBuffer == nullptr || R->Downloaded != R->ContentLength) {
      fuzzsupport::Broken(kTarget, "success without the whole file: Downloaded " + std::to_string(R->Downloaded) +
                                       " of " + std::to_string(R->ContentLength));
    }
    const bool WasAllFresh = Holds(R->FileBuffer, R->ContentLength, AllFresh(Mark, Fresh));
    const bool WasContinued = Holds(R->FileBuffer, R->ContentLength, Continued(Before, Mark, Fresh));
    if (!WasAllFresh && !WasContinued) fuzzsupport::Broken(kTarget, "a completed file that is not what was sent");
    return Prior{};
  }
  if (ErrorCode > 9) fuzzsupport::Broken(kTarget, "a failure without an error code: " + std::to_string(ErrorCode));
  if (R->Completed != 0) fuzzsupport::Broken(kTarget, "a failed download marked completed");
  if (R->FileBuffer == nullptr) return Prior{};
  if (R->Downloaded > R->ContentLength) fuzzsupport::Broken(kTarget, "Downloaded past ContentLength");
  if (R->Downloaded < R->ContentLength && R->WritePointer != R->FileBuffer + R->Downloaded) {
    fuzzsupport::Broken(kTarget, "WritePointer is not FileBuffer + Downloaded");
  }
  // A later resume appends to what is kept: it must be the start of the file. No more can have
  // come from this call than was delivered in it.
  const size_t Kept = R->Downloaded;
  for (const Prior &Candidate : {AllFresh(Mark, Fresh), Continued(Before, Mark, Fresh)}) {
    const Prior Start = Candidate.Head(Kept);
    if (Holds(R->FileBuffer, Kept, Start)) return Start;
  }
  fuzzsupport::Broken(kTarget, "a kept partial file that is not the start of what was sent");
}

IFCONFIG_PRIVATE_DATA2 gHead;
IFCONFIG_PRIVATE_DATA2 gNode;
IFCONFIG_INTERFACE2 gInterface;

// One model machine for the whole process, with the layer's service binding on a handle of its
// own: building and tearing down a machine (tables, console, handle database, the own image's
// device paths) cost more than most runs. After every run the machine is restored to the state
// saved here and compared with it; any difference left (a handle, protocol, event or pool block
// of the run, a changed table) is a broken invariant, so no run meets what an earlier one left
// and every finding replays alone.
struct World {
  sim::Machine M;
  Layer L{M};
  EFI_HANDLE Nic = nullptr;

  World() {
    fuzzsupport::Attach(M);
    fuzzsupport::LimitPool(M, kPoolLimit);
    // Megabyte blocks (the receive buffer, file buffers) are made in every run; filling them whole
    // would cost more than the run. Unset bytes the product reads still show up in the stored file,
    // which is checked byte for byte.
    M.Pool().LimitFreshFill(4096);
    M.Pool().ReuseLargeBlocks();
    // A wait that runs out polls for ten ticks of the clock's seconds: at the model's default of a
    // millisecond per clock read that is ten thousand rounds, most of a run. A second per read makes
    // every read a tick, and ten rounds are still more than the four polls a completion takes at
    // most, so both ends of a wait are reached.
    M.Clock().SetPollCostUs(1000000);
    if (EFI_ERROR(M.InstallProtocol(Nic, gEfiHttpServiceBindingProtocolGuid, L.Binding()))) {
      fuzzsupport::Broken(kTarget, "no service binding");
    }
    M.SaveState();
  }
};

World &TheWorld() {
  static World *W = new World();  // never destroyed: it serves every run
  return *W;
}

bool Verbose() {
  static const bool On = std::getenv("ORVANE_FUZZ_VERBOSE") != nullptr;
  return On;
}

}  // namespace

// The sanitizer holds freed memory back (256 MiB by default) so that a late use of it is seen. A
// run frees little memory in small blocks (the large ones the model's pool keeps, poisoned), and
// cycling through that much cold memory made most allocations page faults. 16 MiB still hold the
// frees of many runs. ASAN_OPTIONS given at run time override this.
extern "C" const char *__asan_default_options() { return "quarantine_size_mb=16"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  World &W = TheWorld();
  sim::Machine &M = W.M;
  fuzzsupport::Reader In(Data, Size);
  const uint8_t Flags = In.U8();
  const bool Resume = (Flags & 1) != 0;
  gDebugLogging = (Flags & kLogging) == kLogging ? TRUE : FALSE;
  size_t PriorLength = 0;
  size_t PriorDownloaded = 0;
  if ((Flags & 4) != 0) {
    PriorLength = In.Length() % (kPoolLimit / 2);
    PriorDownloaded = In.Length() % (PriorLength + 1);
  }
  const bool Retry = (Flags & 8) != 0;
  const uint8_t FailAllocation = (Flags & 16) != 0 ? In.U8() : 0;

  gDialogSmall = nullptr;
  DownloadList = nullptr;
  CreateDialogSmall();
  if (EFI_ERROR(CreateDownloadList())) fuzzsupport::Broken(kTarget, "no download list");

  Layer &L = W.L;
  L.Start(In, PriorLength);
  gHead = {};
  gNode = {};
  gInterface = {};
  InitializeListHead(&gHead.Link);
  gInterface.NicHandle = W.Nic;
  gNode.Configured = 1;
  gNode.Interface = &gInterface;
  InsertTailList(&gHead.Link, &gNode.Link);
  PrivateIfConfig = &gHead;

  DOWNLOAD_FILE_DATA *R = CreateDownloadFileData(u"RunEFISequence2", u"tool.efi", u"http://10.0.2.100:8080/",
                                                 "10.0.2.100", DOWNLOAD_KIND_EFI_APPLICATION);
  if (R == nullptr) fuzzsupport::Broken(kTarget, "no record");
  if ((Flags & 32) != 0 && PriorLength == 0) R->ExpectedLength = 256;
  Prior Kept;
  if (PriorLength != 0) {
    R->FileBuffer = static_cast<UINT8 *>(AllocatePool(PriorLength));
    if (R->FileBuffer == nullptr) fuzzsupport::Broken(kTarget, "no earlier file buffer");
    // Only the kept bytes are ever read; the rest is what a buffer of an interrupted download holds.
    Kept = Prior{}.Then(Earlier(), 0, PriorDownloaded);
    FillPattern(R->FileBuffer, Earlier(), 0, PriorDownloaded);
    R->ContentLength = PriorLength;
    R->Downloaded = PriorDownloaded;
    R->WritePointer = R->FileBuffer + PriorDownloaded;
  }

  const fuzzsupport::Addresses Before = fuzzsupport::LiveAllocations(M);
  const size_t EventsBefore = M.Events().OpenEvents();
  if (FailAllocation != 0) M.Pool().FailAllocation(FailAllocation);

  for (int Call = 0; Call < (Retry ? 2 : 1); ++Call) {
    UINT32 ErrorCode = 0xEEEE;
    UINT32 HttpStatus = 0;
    const uint64_t Mark = L.Delivered();
    const BOOLEAN AskResume = Call == 0 ? (Resume ? TRUE : FALSE) : TRUE;
    EFI_STATUS Status = M.Run([&] { return FileDownloader(R, AskResume, &ErrorCode, &HttpStatus, &gDialogProgress); });
    if (M.Stalled()) fuzzsupport::Broken(kTarget, "the download did not end: " + M.StallReason());
    if (Verbose()) {
      std::fprintf(stderr, "downloader: call %d status %llu ErrorCode %u, %zu of %zu bytes, completed %u\n", Call + 1,
                   static_cast<unsigned long long>(Status), ErrorCode, static_cast<size_t>(R->Downloaded),
                   static_cast<size_t>(R->ContentLength), R->Completed);
    }
    Kept = CheckCall(Status, ErrorCode, R, Kept, L.Delivered(), Mark, L);
    if (!EFI_ERROR(Status)) break;
  }
  M.Pool().ClearFailures();

  if (M.Events().OpenEvents() != EventsBefore) fuzzsupport::Broken(kTarget, "an event left open");
  fuzzsupport::CheckClean(kTarget, M, Before, {R->FileBuffer});
  // The bar's cells (50 and a terminator) are released with the download. The file kept in the
  // record may have the same size (a 102-byte file): it is the record's, not the bar's.
  M.Pool().ForEachLive([&](const sim::Allocation &A) {
    if (A.Size == 51 * sizeof(CHAR16) && !Before.Has(A.Address) && A.Address != R->FileBuffer) {
      fuzzsupport::Broken(kTarget, "the progress bar outlived the download");
    }
  });

  ReleaseDownloadFileData(R);
  FreePool(DownloadList);
  DownloadList = nullptr;
  FreePool(gDialogSmall);
  gDialogSmall = nullptr;
  PrivateIfConfig = nullptr;
  L.Finish();

  const std::vector<std::string> Left = M.RestoreState();
  if (!Left.empty()) {
    std::string Text = "the machine is not back to its saved state: " + Left.front();
    for (size_t I = 1; I < Left.size(); ++I) Text += "; " + Left[I];
    fuzzsupport::Broken(kTarget, Text);
  }
  return 0;
}
