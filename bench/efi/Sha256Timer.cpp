// Test-only EFI program: times SHA-256 and the whole image verification on the firmware, on both of
// the crypt layer's engines in one run (bench/qemu_sha256.py).
//
// The image and its signature arrive as QEMU's loader file "initrd": the 256-byte .RSIG first, then
// the image. Each round, for each engine (OpenSSL's assembly on the SHA-256 instructions where the
// CPU has them, then libcrypto's portable code), it hashes the image in one Sha256Update call, as
// VerifySignature does, and then runs VerifySignature itself (hash plus RSA check) over the image
// in memory, as the recovery sequence calls it on the download buffer. The generic timer
// (CNTVCT_EL0) counts real time, or instructions under -icount. A copy of the image with its last
// byte changed must be refused on each engine first, so that a check that stops early cannot pass
// for a fast one. Lines on the console: "sha256-timer: ..."; then a shutdown.
//
// Load options (QEMU -append): rounds=N (default 3).
#include "Library/BaseCryptLib.h"
#include "Library/CryptEngineLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Library/UefiLib.h"
#include "Library/UefiRuntimeServicesTableLib.h"
#include "Protocol/LoadedImage.h"
#include "TestProgram.h"
#include "Uefi.h"
#include "boot/SignatureCheck.h"

namespace {

using testprogram::Counter;

constexpr UINT32 kDefaultRounds = 3;
constexpr UINT32 kMaxRounds = 20;

struct ENGINE_RUN {
  SHA256_ENGINE Engine;
  const CHAR16 *Name;
  UINT64 BestHash;    // counter ticks, 0 until measured
  UINT64 BestVerify;
};

// rounds=N from the load options.
UINT32 Rounds() {
  const CHAR16 *Digits = nullptr;
  UINTN Length = 0;
  if (!testprogram::OptionValue(u"rounds=", &Digits, &Length)) {
    return kDefaultRounds;
  }
  UINT32 Value = 0;
  for (UINTN In = 0; In < Length && Digits[In] >= u'0' && Digits[In] <= u'9' && Value < kMaxRounds; In++) {
    Value = Value * 10 + static_cast<UINT32>(Digits[In] - u'0');
  }
  return Value == 0 ? kDefaultRounds : (Value > kMaxRounds ? kMaxRounds : Value);
}

// Selects the engine; FALSE when this CPU cannot run it.
BOOLEAN UseEngine(SHA256_ENGINE Engine) {
  Sha256AllowCpuInstructions(Engine == Sha256EngineArmv8Crypto ? TRUE : FALSE);
  return Sha256GetEngine() == Engine ? TRUE : FALSE;
}

BOOLEAN Hash(const UINT8 *Data, UINTN Size, UINT8 *Digest) {
  VOID *Context = AllocateZeroPool(Sha256GetContextSize());
  BOOLEAN Ok = Context != nullptr && Sha256Init(Context) && Sha256Update(Context, Data, Size) &&
               Sha256Final(Context, Digest);
  if (Context != nullptr) {
    FreePool(Context);
  }
  return Ok;
}

VOID PrintDigest(const CHAR16 *Engine, const UINT8 *Digest) {
  static const CHAR16 Digits[] = u"0123456789abcdef";
  CHAR16 Text[2 * SHA256_DIGEST_SIZE + 1];
  for (UINTN I = 0; I < SHA256_DIGEST_SIZE; I++) {
    Text[2 * I] = Digits[Digest[I] >> 4];
    Text[2 * I + 1] = Digits[Digest[I] & 15];
  }
  Text[2 * SHA256_DIGEST_SIZE] = 0;
  Print(u"\r\nsha256-timer: digest engine=%s sha256=%s\r\n", Engine, Text);
}

// The image with its last byte changed must not verify.
BOOLEAN RefusesTamperedImage(UINT8 *Image, UINTN Size, const UINT8 *Signature) {
  if (Size == 0) {
    return TRUE;
  }
  Image[Size - 1] ^= 0x01;
  EFI_STATUS Status = VerifySignature(Image, Size, Signature, RSIG_FILE_SIZE);
  Image[Size - 1] ^= 0x01;
  return Status == EFI_SECURITY_VIOLATION ? TRUE : FALSE;
}

VOID Run() {
  UINT8 *Bundle = nullptr;
  UINTN BundleSize = 0;
  EFI_STATUS Status = testprogram::ReadImageVolumeFile(u"initrd", &Bundle, &BundleSize);
  if (EFI_ERROR(Status) || BundleSize < RSIG_FILE_SIZE) {
    Print(u"\r\nsha256-timer: ERROR: no signature and image in initrd (0x%lx)\r\n", static_cast<UINT64>(Status));
    if (Bundle != nullptr) {
      gBS->FreePool(Bundle);
    }
    return;
  }
  const UINT8 *Signature = Bundle;
  UINT8 *Image = Bundle + RSIG_FILE_SIZE;
  const UINTN Size = BundleSize - RSIG_FILE_SIZE;
  const UINT32 RoundCount = Rounds();
  Print(u"\r\nsha256-timer: image bytes=%lu rounds=%u frequency=%lu\r\n", static_cast<UINT64>(Size), RoundCount,
        testprogram::CounterFrequency());

  ENGINE_RUN Runs[] = {
      {Sha256EngineArmv8Crypto, u"armv8-crypto", 0, 0},
      {Sha256EngineLibcrypto, u"libcrypto", 0, 0},
  };
  BOOLEAN Failed = FALSE;
  for (ENGINE_RUN &R : Runs) {
    if (!UseEngine(R.Engine)) {
      Print(u"\r\nsha256-timer: engine=%s unavailable\r\n", R.Name);
      continue;
    }
    UINT8 Digest[SHA256_DIGEST_SIZE] = {};
    if (!Hash(Image, Size, Digest) || !RefusesTamperedImage(Image, Size, Signature)) {
      Print(u"\r\nsha256-timer: ERROR: engine=%s hash failed or a changed image verified\r\n", R.Name);
      Failed = TRUE;
      continue;
    }
    PrintDigest(R.Name, Digest);
  }
  for (UINT32 Round = 1; !Failed && Round <= RoundCount; Round++) {
    for (ENGINE_RUN &R : Runs) {
      if (!UseEngine(R.Engine)) {
        continue;
      }
      UINT8 Digest[SHA256_DIGEST_SIZE] = {};
      UINT64 Start = Counter();
      BOOLEAN Hashed = Hash(Image, Size, Digest);
      const UINT64 HashTicks = Counter() - Start;
      Start = Counter();
      Status = VerifySignature(Image, Size, Signature, RSIG_FILE_SIZE);
      const UINT64 VerifyTicks = Counter() - Start;
      if (!Hashed || Status != EFI_SUCCESS) {
        Print(u"\r\nsha256-timer: ERROR: engine=%s round=%u hash=%u verify=0x%lx\r\n", R.Name, Round,
              static_cast<UINT32>(Hashed), static_cast<UINT64>(Status));
        Failed = TRUE;
        break;
      }
      Print(u"\r\nsha256-timer: round=%u engine=%s sha256-ticks=%lu verify-ticks=%lu\r\n", Round, R.Name, HashTicks,
            VerifyTicks);
      R.BestHash = R.BestHash == 0 || HashTicks < R.BestHash ? HashTicks : R.BestHash;
      R.BestVerify = R.BestVerify == 0 || VerifyTicks < R.BestVerify ? VerifyTicks : R.BestVerify;
    }
  }
  for (const ENGINE_RUN &R : Runs) {
    if (!Failed && R.BestHash != 0) {
      Print(u"\r\nsha256-timer: best engine=%s sha256-ticks=%lu verify-ticks=%lu\r\n", R.Name, R.BestHash,
            R.BestVerify);
    }
  }
  Sha256AllowCpuInstructions(TRUE);
  gBS->FreePool(Bundle);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI Sha256TimerMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  testprogram::TakeFirmware(ImageHandle, SystemTable);
  Run();
  Print(u"\r\nsha256-timer: end\r\n");
  gRT->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
