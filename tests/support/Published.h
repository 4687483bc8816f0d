// What a publisher puts on the download server: content signed with the key the product under test
// holds (RSASSA-PKCS1-v1_5 with SHA-256), recovery ISOs made with the real tools, and the launcher and
// ISO a whole run fetches.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// The private key whose public half the product under test holds: the build's signing key, or
// the suites' own where the build has only a publisher's public key (cmake/SigningKey.cmake).
inline std::string TestsKeyPath() { return ORVANE_TESTS_KEY; }
inline std::string SignTool() { return std::string(ORVANE_SOURCE_DIR) + "/tools/orvane-sign"; }

inline std::string ReadFileBytes(const std::string &Path) {
  std::ifstream F(Path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(F)), std::istreambuf_iterator<char>());
}

inline EVP_PKEY *LoadKey(const std::string &Path) {
  FILE *F = std::fopen(Path.c_str(), "r");
  if (F == nullptr) return nullptr;
  EVP_PKEY *Key = PEM_read_PrivateKey(F, nullptr, nullptr, nullptr);
  std::fclose(F);
  return Key;
}

// RSASSA-PKCS1-v1_5 with SHA-256, as the publisher tool makes it.
inline std::string SignWith(EVP_PKEY *Key, const std::string &Data) {
  EVP_MD_CTX *Ctx = EVP_MD_CTX_new();
  size_t Len = 0;
  std::string Sig;
  if (EVP_DigestSignInit(Ctx, nullptr, EVP_sha256(), nullptr, Key) == 1 &&
      EVP_DigestSign(Ctx, nullptr, &Len, reinterpret_cast<const unsigned char *>(Data.data()), Data.size()) == 1) {
    Sig.resize(Len);
    EVP_DigestSign(Ctx, reinterpret_cast<unsigned char *>(&Sig[0]), &Len,
                   reinterpret_cast<const unsigned char *>(Data.data()), Data.size());
    Sig.resize(Len);
  }
  EVP_MD_CTX_free(Ctx);
  return Sig;
}

inline std::string Sign(const std::string &Data) {
  EVP_PKEY *Key = LoadKey(TestsKeyPath());
  std::string Sig = Key != nullptr ? SignWith(Key, Data) : std::string();
  EVP_PKEY_free(Key);
  return Sig;
}

inline std::string Sha256(const std::string &Data) {
  unsigned char D[32];
  SHA256(reinterpret_cast<const unsigned char *>(Data.data()), Data.size(), D);
  return std::string(reinterpret_cast<char *>(D), 32);
}

// The raw private-key operation on a 256-byte block the caller encoded.
inline std::string RawPrivate(const std::string &Block) {
  EVP_PKEY *Key = LoadKey(TestsKeyPath());
  std::string Out;
  EVP_PKEY_CTX *Ctx = Key != nullptr ? EVP_PKEY_CTX_new(Key, nullptr) : nullptr;
  size_t Len = 0;
  if (Ctx != nullptr && EVP_PKEY_sign_init(Ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(Ctx, RSA_NO_PADDING) == 1 &&
      EVP_PKEY_sign(Ctx, nullptr, &Len, reinterpret_cast<const unsigned char *>(Block.data()), Block.size()) == 1) {
    Out.resize(Len);
    EVP_PKEY_sign(Ctx, reinterpret_cast<unsigned char *>(&Out[0]), &Len,
                  reinterpret_cast<const unsigned char *>(Block.data()), Block.size());
    Out.resize(Len);
  }
  EVP_PKEY_CTX_free(Ctx);
  EVP_PKEY_free(Key);
  return Out;
}

inline std::string Hex(const std::string &Bytes) {
  static const char *Digits = "0123456789abcdef";
  std::string Out;
  for (unsigned char C : Bytes) {
    Out += Digits[C >> 4];
    Out += Digits[C & 15];
  }
  return Out;
}

inline int Shell(const std::string &Command) {
  std::string Full = "PATH=\"$PATH:/usr/sbin:/sbin\" MTOOLS_SKIP_CHECK=1 " + Command;
  int Status = std::system(Full.c_str());
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

inline std::string TempDir() {
  char Template[] = "/tmp/orvane-boot-XXXXXX";
  const char *Dir = mkdtemp(Template);
  return Dir != nullptr ? Dir : "";
}

// An ISO as the publisher makes it: an El Torito EFI boot image (FAT) holding the given files
// (paths with '/' below the FAT root), made with mkfs.vfat, mtools and xorriso. Empty on failure.
inline std::string MakeIso(const std::vector<std::pair<std::string, std::string>> &Files) {
  std::string Dir = TempDir();
  if (Dir.empty()) return "";
  std::string Img = Dir + "/efiboot.img";
  bool Ok = Shell("mkdir -p " + Dir + "/root && mkfs.vfat -C " + Img + " 2880 >/dev/null") == 0;
  std::set<std::string> Made;
  int N = 0;
  for (const auto &F : Files) {
    std::string Path = F.first;
    for (size_t Slash = Path.find('/'); Ok && Slash != std::string::npos; Slash = Path.find('/', Slash + 1)) {
      std::string Folder = Path.substr(0, Slash);
      if (Made.insert(Folder).second) Ok = Shell("mmd -i " + Img + " ::" + Folder) == 0;
    }
    std::string Local = Dir + "/file" + std::to_string(N++);
    std::ofstream(Local, std::ios::binary) << F.second;
    Ok = Ok && Shell("mcopy -i " + Img + " " + Local + " ::" + Path) == 0;
  }
  Ok = Ok && Shell("cp " + Img + " " + Dir + "/root/ && xorriso -as mkisofs -quiet -R -J -e efiboot.img "
                   "-no-emul-boot -o " + Dir + "/test.iso " + Dir + "/root 2>/dev/null") == 0;
  std::string Iso = Ok ? ReadFileBytes(Dir + "/test.iso") : "";
  Shell("rm -rf " + Dir);
  return Iso;
}

// The boot loader the tests put into their ISOs; the model starts it by this prefix.
inline const std::string kLoaderPrefix = "MZorvane-test-loader";

inline const std::string kVdiPath = "vdiboot/efi_staging/arm/vdilaunch.efi";
inline const std::string kIsoPath = "bimage/wim_staging/ORX_WinPE_ARM64.ISO";
inline const std::string kVdiPrefix = "MZhardening-vdi";

// The published content, made once per test program (the ISO needs the real tools).
struct Content {
  std::string Vdi;
  std::string VdiSignature;
  std::string LargeVdi;  // many segments: keys are read while it arrives
  std::string LargeVdiSignature;
  std::string Iso;
  std::string IsoSignature;
  bool Ok() const { return !Iso.empty() && VdiSignature.size() == 256 && IsoSignature.size() == 256; }
};

inline std::string Loader() { return kLoaderPrefix + std::string(3000, 'L'); }

inline const Content &Published() {
  static const Content C = [] {
    Content Out;
    // Small enough to arrive in the first response, so no key is read during its download.
    Out.Vdi = kVdiPrefix + std::string(600, 'v');
    Out.VdiSignature = Sign(Out.Vdi);
    Out.LargeVdi = kVdiPrefix + std::string(300000, 'V');
    Out.LargeVdiSignature = Sign(Out.LargeVdi);
    Out.Iso = MakeIso({{"EFI/BOOT/BOOTAA64.EFI", Loader()}, {"README.TXT", "recovery"}});
    Out.IsoSignature = Sign(Out.Iso);
    return Out;
  }();
  return C;
}

}  // namespace testsupport
