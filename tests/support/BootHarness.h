// Scenario vocabulary for the boot sequences: a machine with network, RAM disk and device-path
// protocols, content signed with the key the product under test holds, ISOs made with the real tools, and
// what must be left in pool memory afterwards.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Library/UefiBootServicesTableLib.h"
#include "Library/UefiRuntimeServicesTableLib.h"
#include "ProductConfig.h"
#include "app/DebugLog.h"
#include "app/Globals.h"
#include "app/PlatformId.h"
#include "boot/RamDisk.h"
#include "tests/support/AppHarness.h"
#include "net/Dhcp.h"
#include "net/DownloadRecords.h"
#include "net/NetworkInterface.h"
#include "sim/Network.h"
#include "sim/RamDisk.h"
#include "sim/Sim.h"
#include "ui/Console.h"
#include "ui/Dialog.h"

namespace boottest {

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

// The product's table globals, the log stick and its log: as for the whole-application tests.
using testsupport::AddLogStick;
using testsupport::Attach;
using testsupport::LogOf;

inline bool Contains(const std::string &Text, const std::string &Part) { return Text.find(Part) != std::string::npos; }

inline size_t Count(const std::string &Text, const std::string &Part) {
  size_t N = 0;
  for (size_t At = Text.find(Part); At != std::string::npos; At = Text.find(Part, At + 1)) N++;
  return N;
}

// Pool memory still allocated that no run-long product structure owns: what a sequence leaked.
// The run-long owners are the download list and its records with their buffers, the interface
// list with its records, the dialog record and the downloader's progress bar.
inline std::vector<sim::Allocation> Unowned(sim::Machine &M, const std::set<const void *> &AlsoOwned = {}) {
  std::set<const void *> Owned = AlsoOwned;
  if (DownloadList != nullptr) {
    Owned.insert(DownloadList);
    for (LIST_ENTRY *L = DownloadList->Link.ForwardLink; L != &DownloadList->Link; L = L->ForwardLink) {
      auto *R = reinterpret_cast<DOWNLOAD_FILE_DATA *>(L);
      Owned.insert(R);
      Owned.insert(R->FileBuffer);
    }
  }
  if (PrivateIfConfig != nullptr) {
    Owned.insert(PrivateIfConfig);
    for (LIST_ENTRY *L = PrivateIfConfig->Link.ForwardLink; L != &PrivateIfConfig->Link; L = L->ForwardLink) {
      auto *N = reinterpret_cast<IFCONFIG_PRIVATE_DATA2 *>(L);
      Owned.insert(N);
      if (N->Interface != nullptr) {
        Owned.insert(N->Interface);
        Owned.insert(N->Interface->IfInfo);
      }
    }
  }
  Owned.insert(gDialogSmall);
  std::vector<sim::Allocation> Out;
  for (const auto &A : M.Pool().Live()) {
    if (Owned.count(A.Address) == 0) Out.push_back(A);
  }
  return Out;
}

inline std::string Describe(const std::vector<sim::Allocation> &List) {
  std::string S;
  for (const auto &A : List) S += " #" + std::to_string(A.Sequence) + "(" + std::to_string(A.Size) + " bytes)";
  return S;
}

inline size_t RecordCount() {
  size_t N = 0;
  if (DownloadList == nullptr) return 0;
  for (LIST_ENTRY *L = DownloadList->Link.ForwardLink; L != &DownloadList->Link; L = L->ForwardLink) N++;
  return N;
}

inline DOWNLOAD_FILE_DATA *RecordNamed(const std::u16string &Name) {
  if (DownloadList == nullptr) return nullptr;
  for (LIST_ENTRY *L = DownloadList->Link.ForwardLink; L != &DownloadList->Link; L = L->ForwardLink) {
    auto *R = reinterpret_cast<DOWNLOAD_FILE_DATA *>(L);
    if (R->Filename != nullptr && Name == R->Filename) return R;
  }
  return nullptr;
}

// The port of the configured download server (the test server listens there on its own address).
inline int CloudPort() {
  std::string Url = sim::ToUtf8(CLOUD_BASE_URL);
  size_t Scheme = Url.find("://");
  size_t HostStart = Scheme == std::string::npos ? 0 : Scheme + 3;
  size_t Slash = Url.find('/', HostStart);
  std::string Authority = Url.substr(HostStart, Slash - HostStart);
  size_t Colon = Authority.rfind(':');
  return Colon == std::string::npos ? 80 : std::atoi(Authority.c_str() + Colon + 1);
}

inline std::string CloudHostName() {
  std::string Url = sim::ToUtf8(CLOUD_BASE_URL);
  size_t HostStart = Url.find("://") + 3;
  std::string Authority = Url.substr(HostStart, Url.find('/', HostStart) - HostStart);
  return Authority.substr(0, Authority.rfind(':'));
}

// Path part of the cloud base URL as the server sees it ("/" for the default).
inline std::string CloudPath() {
  std::string Url = sim::ToUtf8(CLOUD_BASE_URL);
  size_t HostStart = Url.find("://") + 3;
  return Url.substr(Url.find('/', HostStart));
}

}  // namespace boottest
