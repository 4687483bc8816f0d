// SHA-256 blocks through OpenSSL's AArch64 assembly on CPUs with the SHA-256 instructions.
//
// libcrypto itself is built without assembly, so its SHA256_* keep the portable C block code and
// remain the fallback. The assembly routine is generated from OpenSSL's perlasm source by the build
// (BuildSha256Armv8.sh) and works on the same SHA256_CTX: full blocks go to it directly, and
// libcrypto's own SHA256_Update keeps the partial block and SHA256_Final pads, so the context stays
// libcrypto's in every respect and either path may continue it.
#include "CryptSha256Armv8.h"

#include "Library/CryptEngineLib.h"

extern "C" {
#include "arm_arch.h"  // OpenSSL's capability bits (from the fetched source)

// The capability word OpenSSL's assembly tests on entry to choose its instructions' path. libcrypto
// without assembly has no CPU probe of its own, so it lives here and is set from the ID register.
unsigned int OPENSSL_armcap_P = 0;

// OpenSSL's routine: Blocks 64-byte blocks from In into Context->h.
void sha256_block_data_order(SHA256_CTX *Context, const void *In, size_t Blocks);
}

// The routine reads and writes the chaining value as eight words at the start of the context.
static_assert(offsetof(SHA256_CTX, h) == 0, "chaining value first");
static_assert(sizeof(SHA256_CTX::h) == 8 * 4, "eight 32-bit words");

namespace {

enum class CPU_SUPPORT { Unknown, Present, Absent };

CPU_SUPPORT mSha256Instructions = CPU_SUPPORT::Unknown;
BOOLEAN mInstructionsAllowed = TRUE;

// The firmware runs at EL1 or EL2, where the ID registers can be read directly.
UINT64 ReadIdAa64Isar0() {
  UINT64 Value;
  __asm__ volatile("mrs %0, id_aa64isar0_el1" : "=r"(Value));
  return Value;
}

BOOLEAN CpuHasSha256Instructions() {
  if (mSha256Instructions == CPU_SUPPORT::Unknown) {
    BOOLEAN Present = Isar0HasSha256Instructions(ReadIdAa64Isar0());
    mSha256Instructions = Present ? CPU_SUPPORT::Present : CPU_SUPPORT::Absent;
    OPENSSL_armcap_P = Present ? ARMV8_SHA256 : 0;
  }
  return mSha256Instructions == CPU_SUPPORT::Present ? TRUE : FALSE;
}

// The message length in bits, as libcrypto keeps it: a 64-bit count in two 32-bit halves.
VOID AddToLength(SHA256_CTX *Context, UINTN Bytes) {
  UINT64 Bits = (static_cast<UINT64>(Context->Nh) << 32 | Context->Nl) + static_cast<UINT64>(Bytes) * 8;
  Context->Nl = static_cast<SHA_LONG>(Bits);
  Context->Nh = static_cast<SHA_LONG>(Bits >> 32);
}

}  // namespace

BOOLEAN Sha256Armv8InUse(VOID) { return mInstructionsAllowed && CpuHasSha256Instructions() ? TRUE : FALSE; }

VOID Sha256Armv8Update(SHA256_CTX *Context, const UINT8 *Data, UINTN DataSize) {
  // A block begun by an earlier call is completed by libcrypto, which holds its bytes.
  if (Context->num != 0) {
    UINTN Fill = SHA256_CBLOCK - Context->num;
    if (Fill > DataSize) {
      Fill = DataSize;
    }
    SHA256_Update(Context, Data, Fill);
    Data += Fill;
    DataSize -= Fill;
  }
  UINTN Blocks = DataSize / SHA256_CBLOCK;
  if (Blocks != 0) {
    sha256_block_data_order(Context, Data, Blocks);
    AddToLength(Context, Blocks * SHA256_CBLOCK);
    Data += Blocks * SHA256_CBLOCK;
    DataSize -= Blocks * SHA256_CBLOCK;
  }
  // Less than a block left: libcrypto keeps it for the next call or SHA256_Final.
  if (DataSize != 0) {
    SHA256_Update(Context, Data, DataSize);
  }
}

SHA256_ENGINE Sha256GetEngine(VOID) { return Sha256Armv8InUse() ? Sha256EngineArmv8Crypto : Sha256EngineLibcrypto; }

VOID Sha256AllowCpuInstructions(BOOLEAN Allow) { mInstructionsAllowed = Allow; }
