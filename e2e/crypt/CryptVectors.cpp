// Test-only EFI program: runs NIST CAVP vectors through the crypt layer on the firmware and reports on the console.
//
// The vectors arrive as QEMU's loader file "initrd": the response files one
// after another, each introduced by a line "#%SHA256" or "#%RSA" (the runner
// builds it). It also checks the C runtime libcrypto runs on. Results go to ConOut as "crypt-e2e: ..." lines; the program
// ends with a reset, which ends QEMU.
//
// SHA-256 runs on the engine the crypt layer chooses for this CPU (OpenSSL's assembly where the CPU
// has the SHA-256 instructions), or on libcrypto's portable code with the load option
// "sha256=libcrypto" (QEMU -append): no CPU model of QEMU lacks the instructions. Every hash case is
// also hashed in irregular pieces, switching between the engines from piece to piece where both
// are available; on the assembly's path the 576 MiB message of "sha256 long" crosses the 2^32-bit
// length count, which the layer keeps there.
#include "LibcChecks.h"

#include "Library/BaseCryptLib.h"
#include "Library/CryptEngineLib.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Library/UefiRuntimeServicesTableLib.h"
#include "Protocol/LoadedImage.h"
#include "Protocol/SimpleFileSystem.h"
#include "TestProgram.h"
#include "Uefi.h"

EFI_HANDLE gImageHandle = nullptr;
EFI_SYSTEM_TABLE *gST = nullptr;
EFI_BOOT_SERVICES *gBS = nullptr;
EFI_RUNTIME_SERVICES *gRT = nullptr;

namespace {

// ---- console output -------------------------------------------------------

void Out(const CHAR8 *Text) {
  CHAR16 Buffer[128];
  UINTN N = 0;
  for (; *Text != 0; Text++) {
    if (*Text == '\n') {
      Buffer[N++] = u'\r';
    }
    Buffer[N++] = static_cast<CHAR16>(*Text);
    if (N >= 120) {
      Buffer[N] = 0;
      gST->ConOut->OutputString(gST->ConOut, Buffer);
      N = 0;
    }
  }
  Buffer[N] = 0;
  gST->ConOut->OutputString(gST->ConOut, Buffer);
}

void OutNumber(UINT64 Value) {
  CHAR8 Digits[24];
  UINTN N = sizeof(Digits) - 1;
  Digits[N] = 0;
  do {
    Digits[--N] = static_cast<CHAR8>('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  Out(&Digits[N]);
}

// ---- memory and text ------------------------------------------------------

VOID *Allocate(UINTN Size) {
  VOID *Buffer = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Size == 0 ? 1 : Size, &Buffer))) {
    return nullptr;
  }
  return Buffer;
}

void Free(VOID *Buffer) {
  if (Buffer != nullptr) {
    gBS->FreePool(Buffer);
  }
}

struct TEXT {
  const CHAR8 *Start;
  UINTN Length;
};

bool Equals(TEXT Text, const CHAR8 *Literal) {
  UINTN I = 0;
  for (; I < Text.Length; I++) {
    if (Literal[I] != Text.Start[I]) {
      return false;
    }
  }
  return Literal[I] == 0;
}

bool StartsWith(TEXT Text, const CHAR8 *Literal) {
  for (UINTN I = 0; Literal[I] != 0; I++) {
    if (I >= Text.Length || Literal[I] != Text.Start[I]) {
      return false;
    }
  }
  return true;
}

TEXT Trim(TEXT Text) {
  while (Text.Length > 0 && (Text.Start[0] == ' ' || Text.Start[0] == '\t')) {
    Text.Start++;
    Text.Length--;
  }
  while (Text.Length > 0 && (Text.Start[Text.Length - 1] == ' ' || Text.Start[Text.Length - 1] == '\t' ||
                             Text.Start[Text.Length - 1] == '\r')) {
    Text.Length--;
  }
  return Text;
}

int HexDigit(CHAR8 C) {
  if (C >= '0' && C <= '9') {
    return C - '0';
  }
  if (C >= 'a' && C <= 'f') {
    return C - 'a' + 10;
  }
  if (C >= 'A' && C <= 'F') {
    return C - 'A' + 10;
  }
  return -1;
}

// A byte string decoded from hex, owned by the holder.
struct BYTES {
  UINT8 *Data = nullptr;
  UINTN Size = 0;
  bool Valid = false;
};

void Release(BYTES *B) {
  Free(B->Data);
  *B = BYTES();
}

void SetHex(BYTES *B, TEXT Hex) {
  Release(B);
  if (Hex.Length % 2 != 0) {
    return;
  }
  B->Data = static_cast<UINT8 *>(Allocate(Hex.Length / 2));
  if (B->Data == nullptr) {
    return;
  }
  B->Size = Hex.Length / 2;
  for (UINTN I = 0; I < B->Size; I++) {
    int High = HexDigit(Hex.Start[2 * I]);
    int Low = HexDigit(Hex.Start[2 * I + 1]);
    if (High < 0 || Low < 0) {
      Release(B);
      return;
    }
    B->Data[I] = static_cast<UINT8>(High * 16 + Low);
  }
  B->Valid = true;
}

UINT64 Decimal(TEXT Text) {
  UINT64 Value = 0;
  for (UINTN I = 0; I < Text.Length && Text.Start[I] >= '0' && Text.Start[I] <= '9'; I++) {
    Value = Value * 10 + static_cast<UINT64>(Text.Start[I] - '0');
  }
  return Value;
}

// ---- the vectors ------------------------------------------------------------

struct COUNTS {
  UINT64 HashRun = 0, HashPassed = 0;
  UINT64 PiecesPassed = 0;
  UINT64 RsaRun = 0, RsaPassed = 0, RsaValid = 0, RsaInvalid = 0;
  UINT64 Malformed = 0;
};

bool LayerSha256(const BYTES &Message, UINTN Size, UINT8 *Digest) {
  VOID *Context = Allocate(Sha256GetContextSize());
  if (Context == nullptr) {
    return false;
  }
  bool Ok = Sha256Init(Context) && Sha256Update(Context, Message.Data, Size) && Sha256Final(Context, Digest);
  Free(Context);
  return Ok;
}

// Piece sizes around the 64-byte block: partial blocks begun, completed and left over.
constexpr UINTN kPieceSizes[] = {1, 63, 64, 65, 129, 7, 200, 2};

// The same digest fed in kPieceSizes pieces; with Switch, each piece on the other engine.
bool LayerSha256Pieces(const BYTES &Message, UINTN Size, bool Switch, UINT8 *Digest) {
  VOID *Context = Allocate(Sha256GetContextSize());
  if (Context == nullptr) {
    return false;
  }
  bool Ok = Sha256Init(Context);
  UINTN Done = 0;
  for (UINTN Piece = 0; Ok && Done < Size; Piece++) {
    UINTN Length = kPieceSizes[Piece % (sizeof(kPieceSizes) / sizeof(kPieceSizes[0]))];
    if (Length > Size - Done) {
      Length = Size - Done;
    }
    if (Switch) {
      Sha256AllowCpuInstructions(Piece % 2 == 0 ? TRUE : FALSE);
    }
    Ok = Sha256Update(Context, Message.Data + Done, Length);
    Done += Length;
  }
  if (Switch) {
    Sha256AllowCpuInstructions(TRUE);
  }
  Ok = Ok && Sha256Final(Context, Digest);
  Free(Context);
  return Ok;
}

bool SameBytes(const UINT8 *A, const UINT8 *B, UINTN Size) {
  for (UINTN I = 0; I < Size; I++) {
    if (A[I] != B[I]) {
      return false;
    }
  }
  return true;
}

void ReportLibcFailure(const CHAR8 *What) {
  Out("crypt-e2e: FAIL libc ");
  Out(What);
  Out("\n");
}

void ReportFailure(const CHAR8 *What, UINT64 Line) {
  Out("crypt-e2e: FAIL ");
  Out(What);
  Out(" case ending at bundle line ");
  OutNumber(Line);
  Out("\n");
}

// The state while walking the bundle.
struct PARSER {
  enum class Kind { None, Sha256, Rsa } Mode = Kind::None;
  // hash cases
  UINT64 LenBits = 0;
  BYTES Msg, Md;
  // signature cases: the section's modulus size and modulus, the case fields
  UINT64 ModBits = 0;
  BYTES N, E, S;
  bool Sha256Case = false;
  // both engines are available, so the pieces switch between them
  bool SwitchEngines = false;
};

void RunHashCase(PARSER *P, COUNTS *C, UINT64 Line) {
  C->HashRun++;
  UINT8 Digest[SHA256_DIGEST_SIZE] = {};
  UINTN Size = static_cast<UINTN>(P->LenBits / 8);  // "Len = 0" comes with a placeholder byte
  if (P->LenBits % 8 != 0 || !P->Msg.Valid || P->Msg.Size < Size || !P->Md.Valid || P->Md.Size != sizeof(Digest)) {
    C->Malformed++;
    ReportFailure("sha256 (malformed)", Line);
    return;
  }
  if (LayerSha256(P->Msg, Size, Digest) && SameBytes(Digest, P->Md.Data, sizeof(Digest))) {
    C->HashPassed++;
  } else {
    ReportFailure("sha256", Line);
  }
  UINT8 PiecesDigest[SHA256_DIGEST_SIZE] = {};
  if (LayerSha256Pieces(P->Msg, Size, P->SwitchEngines, PiecesDigest) &&
      SameBytes(PiecesDigest, P->Md.Data, sizeof(PiecesDigest))) {
    C->PiecesPassed++;
  } else {
    ReportFailure("sha256 (in pieces)", Line);
  }
}

void RunRsaCase(PARSER *P, COUNTS *C, TEXT Result, UINT64 Line) {
  if (P->ModBits != 2048 || !P->Sha256Case) {
    return;
  }
  C->RsaRun++;
  bool Expected = Result.Length > 0 && Result.Start[0] == 'P';
  (Expected ? C->RsaValid : C->RsaInvalid)++;
  if (!P->N.Valid || !P->E.Valid || !P->Msg.Valid || !P->S.Valid ||
      (Result.Length == 0 || (Result.Start[0] != 'P' && Result.Start[0] != 'F'))) {
    C->Malformed++;
    ReportFailure("rsa (malformed)", Line);
    return;
  }
  UINT8 Digest[SHA256_DIGEST_SIZE] = {};
  VOID *Rsa = RsaNew();
  bool Verified = Rsa != nullptr && RsaSetKey(Rsa, RsaKeyN, P->N.Data, P->N.Size) &&
                  RsaSetKey(Rsa, RsaKeyE, P->E.Data, P->E.Size) && LayerSha256(P->Msg, P->Msg.Size, Digest) &&
                  RsaPkcs1Verify(Rsa, Digest, sizeof(Digest), P->S.Data, P->S.Size);
  RsaFree(Rsa);
  if (Verified == Expected) {
    C->RsaPassed++;
  } else {
    ReportFailure(Expected ? "rsa (valid signature refused)" : "rsa (invalid signature accepted)", Line);
  }
}

void HandleLine(PARSER *P, COUNTS *C, TEXT Line, UINT64 LineNumber) {
  Line = Trim(Line);
  if (StartsWith(Line, "#%SHA256")) {
    P->Mode = PARSER::Kind::Sha256;
    return;
  }
  if (StartsWith(Line, "#%RSA")) {
    P->Mode = PARSER::Kind::Rsa;
    P->ModBits = 0;
    return;
  }
  if (Line.Length == 0 || Line.Start[0] == '#') {
    return;
  }
  UINTN Equal = 0;
  while (Equal < Line.Length && Line.Start[Equal] != '=') {
    Equal++;
  }
  if (Equal == Line.Length) {
    return;
  }
  if (Line.Start[0] == '[') {
    TEXT Name = Trim({Line.Start + 1, Equal - 1});
    if (Equal + 1 < Line.Length && Equals(Name, "mod")) {
      P->ModBits = Decimal(Trim({Line.Start + Equal + 1, Line.Length - Equal - 2}));
    }
    return;
  }
  TEXT Key = Trim({Line.Start, Equal});
  TEXT Value = Trim({Line.Start + Equal + 1, Line.Length - Equal - 1});
  if (P->Mode == PARSER::Kind::Sha256) {
    if (Equals(Key, "Len")) {
      P->LenBits = Decimal(Value);
    } else if (Equals(Key, "Msg")) {
      SetHex(&P->Msg, Value);
    } else if (Equals(Key, "MD")) {
      SetHex(&P->Md, Value);
      RunHashCase(P, C, LineNumber);
    }
  } else if (P->Mode == PARSER::Kind::Rsa) {
    if (Equals(Key, "n")) {
      SetHex(&P->N, Value);
    } else if (Equals(Key, "SHAAlg")) {
      P->Sha256Case = Equals(Value, "SHA256");
    } else if (Equals(Key, "e")) {
      SetHex(&P->E, Value);
    } else if (Equals(Key, "Msg")) {
      SetHex(&P->Msg, Value);
    } else if (Equals(Key, "S")) {
      SetHex(&P->S, Value);
    } else if (Equals(Key, "Result")) {
      RunRsaCase(P, C, Value, LineNumber);
    }
  }
}

constexpr UINTN kBufferSize = 64ULL << 20;
constexpr UINTN kLongRepeats = 9;  // 576 MiB: the bit count passes 2^32

const CHAR8 *EngineName(SHA256_ENGINE Engine) {
  return Engine == Sha256EngineArmv8Crypto ? "armv8-crypto" : "libcrypto";
}

void OutDigest(const UINT8 *Digest) {
  static const CHAR8 Hex[] = "0123456789abcdef";
  CHAR8 Text[2 * SHA256_DIGEST_SIZE + 1];
  for (UINTN I = 0; I < SHA256_DIGEST_SIZE; I++) {
    Text[2 * I] = Hex[Digest[I] >> 4];
    Text[2 * I + 1] = Hex[Digest[I] & 15];
  }
  Text[sizeof(Text) - 1] = 0;
  Out(Text);
}

// The hashing speed on this machine, for the record (the ISO is hashed in one call); with
// LongMessage, a message longer than 2^32 bits in 64 MiB calls (the runner checks its digest: bytes
// I mod 256), where the layer itself keeps the length count.
void HashLongMessage(bool LongMessage) {
  BYTES Buffer;
  Buffer.Data = static_cast<UINT8 *>(Allocate(kBufferSize));
  if (Buffer.Data == nullptr) {
    Out("crypt-e2e: ERROR no memory for the long message\n");
    return;
  }
  Buffer.Size = kBufferSize;
  for (UINTN I = 0; I < kBufferSize; I++) {
    Buffer.Data[I] = static_cast<UINT8>(I);
  }
  UINT8 Digest[SHA256_DIGEST_SIZE];
  UINT64 Start = testprogram::Counter();
  bool Ok = LayerSha256(Buffer, kBufferSize, Digest);
  UINT64 Elapsed = testprogram::Counter() - Start;
  if (Ok && Elapsed != 0) {
    Out("crypt-e2e: sha256 throughput ");
    OutNumber((static_cast<UINT64>(kBufferSize) >> 20) * testprogram::CounterFrequency() / Elapsed);
    Out(" MiB/s\n");
  }
  if (!LongMessage) {
    Release(&Buffer);
    return;
  }
  VOID *Context = Allocate(Sha256GetContextSize());
  Ok = Context != nullptr && Sha256Init(Context);
  for (UINTN Round = 0; Ok && Round < kLongRepeats; Round++) {
    Ok = Sha256Update(Context, Buffer.Data, kBufferSize);
  }
  Ok = Ok && Sha256Final(Context, Digest);
  Free(Context);
  Release(&Buffer);
  if (!Ok) {
    Out("crypt-e2e: ERROR the long message was not hashed\n");
    return;
  }
  Out("crypt-e2e: sha256 long mib=");
  OutNumber((kBufferSize >> 20) * kLongRepeats);
  Out(" digest=");
  OutDigest(Digest);
  Out("\n");
}

}  // namespace

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  testprogram::TakeFirmware(ImageHandle, SystemTable);

  Out("crypt-e2e: start\n");
  if (testprogram::HasOption(u"sha256=libcrypto")) {
    Sha256AllowCpuInstructions(FALSE);
  }
  const SHA256_ENGINE Engine = Sha256GetEngine();
  UINT64 Isar0;
  __asm__ volatile("mrs %0, id_aa64isar0_el1" : "=r"(Isar0));
  Out("crypt-e2e: sha256 engine ");
  Out(EngineName(Engine));
  Out(" cpu-sha2=");
  OutNumber((Isar0 >> 12) & 0xF);
  Out("\n");
  CHAR8 *Bundle = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = testprogram::ReadImageVolumeFile(u"initrd", reinterpret_cast<UINT8 **>(&Bundle), &Size);
  if (EFI_ERROR(Status)) {
    Out("crypt-e2e: ERROR cannot read the vector bundle\n");
  } else {
    PARSER Parser;
    Parser.SwitchEngines = Engine == Sha256EngineArmv8Crypto;
    COUNTS Counts;
    UINT64 LineNumber = 0;
    UINTN LineStart = 0;
    for (UINTN I = 0; I <= Size; I++) {
      if (I == Size || Bundle[I] == '\n') {
        LineNumber++;
        HandleLine(&Parser, &Counts, {Bundle + LineStart, I - LineStart}, LineNumber);
        LineStart = I + 1;
      }
    }
    Release(&Parser.Msg);
    Release(&Parser.Md);
    Release(&Parser.N);
    Release(&Parser.E);
    Release(&Parser.S);
    Out("crypt-e2e: sha256 run=");
    OutNumber(Counts.HashRun);
    Out(" passed=");
    OutNumber(Counts.HashPassed);
    Out(" pieces-passed=");
    OutNumber(Counts.PiecesPassed);
    Out("\ncrypt-e2e: rsa run=");
    OutNumber(Counts.RsaRun);
    Out(" passed=");
    OutNumber(Counts.RsaPassed);
    Out(" valid=");
    OutNumber(Counts.RsaValid);
    Out(" invalid=");
    OutNumber(Counts.RsaInvalid);
    Out(" malformed=");
    OutNumber(Counts.Malformed);
    Out("\n");
    HashLongMessage(Engine == Sha256EngineArmv8Crypto);
  }
  UINT64 LibcRun = 0;
  UINT64 LibcPassed = 0;
  RunLibcChecks(&LibcRun, &LibcPassed, ReportLibcFailure);
  Out("crypt-e2e: libc run=");
  OutNumber(LibcRun);
  Out(" passed=");
  OutNumber(LibcPassed);
  Out("\n");
  Free(Bundle);
  Out("crypt-e2e: end\n");
  gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
