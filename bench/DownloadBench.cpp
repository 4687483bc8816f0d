// Download throughput of FileDownloader (through the firmware model's HTTP layer) against libcurl,
// both fetching the same 256 MiB file from the same loopback nginx in one run.
//
// Usage: bench_download [SEGMENT]. The model's HTTP layer hands out at most SEGMENT bytes per
// Response call (default 1440: one TCP segment, as the firmware's layer does; 0: up to the 1 MiB
// the downloader asks for). The file (fixed pseudo-random bytes) is made once next to the program
// and linked into nginx's root. Each side runs three times, alternately, and its best time counts;
// both copy every byte into one buffer of the file's size and are checked against the file.
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Library/MemoryAllocationLib.h"
#include "app/DebugLog.h"
#include "tests/support/TestMachine.h"
#include "boot/ProgressDialog.h"
#include "net/DownloadRecords.h"
#include "net/FileDownloader.h"
#include "net/NetworkInterface.h"
#include "tests/support/Servers.h"
#include "sim/Network.h"
#include "sim/Sim.h"
#include "ui/Dialog.h"

namespace {

constexpr size_t kFileSize = 256 * bench::kMiB;
constexpr int kRounds = 3;
constexpr const char *kName = "download-256MiB.bin";

struct Result {
  bool Ok = false;
  uint64_t Responses = 0;
  std::string Error;
};

// One FileDownloader call on a fresh machine with one configured NIC. Only the call is timed.
Result ProductDownload(const std::string &BaseUrl, size_t Segment, const std::vector<uint8_t> &Expected,
                       double *Seconds) {
  Result Out;
  sim::Machine M;
  testsupport::Attach(M);
  gDebugLogging = FALSE;
  PrivateIfConfig = nullptr;
  DownloadList = nullptr;
  gDialogSmall = nullptr;
  sim::HttpOptions Http;
  Http.MaxChunk = Segment;
  sim::Network Net(M, Http);
  sim::NicOptions Nic;
  Nic.AddressAtStart = true;
  Nic.Policy = Ip4Config2PolicyDhcp;
  Net.AddNic(Nic);
  // Virtual time: every GetTime of the chunk loop costs the model's poll cost; the limit only
  // guards against a product that never ends.
  M.Clock().SetTimeLimitUs(48ull * 3600 * 1000000);

  const std::u16string Url = sim::ToUtf16(BaseUrl);
  const std::u16string File = sim::ToUtf16(kName);
  DOWNLOAD_FILE_DATA *Record = nullptr;
  EFI_STATUS Status = M.Run([&] {
    CreateDialogSmall();
    EFI_STATUS S = CreateDownloadList();
    if (!EFI_ERROR(S)) S = GetNetworkInterface();
    if (EFI_ERROR(S)) return S;
    reinterpret_cast<IFCONFIG_PRIVATE_DATA2 *>(GetFirstNode(&PrivateIfConfig->Link))->Configured = 1;
    Record = CreateDownloadFileData(u"RunISOBootSequence2", File.c_str(), Url.c_str(), "127.0.0.1",
                                    DOWNLOAD_KIND_ISO_IMAGE);
    return Record == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  });
  if (EFI_ERROR(Status)) {
    Out.Error = "set-up failed";
    return Out;
  }

  UINT32 ErrorCode = 10;
  UINT32 HttpStatus = 0;
  *Seconds = bench::Seconds([&] {
    Status = M.Run([&] { return FileDownloader(Record, FALSE, &ErrorCode, &HttpStatus, &gDialogProgress); });
    return !EFI_ERROR(Status);
  });
  Out.Responses = Net.ResponseCalls();
  if (EFI_ERROR(Status) || Record->Completed != 1) {
    Out.Error = "FileDownloader failed, ErrorCode " + std::to_string(ErrorCode);
    return Out;
  }
  if (Record->ContentLength != Expected.size() || std::memcmp(Record->FileBuffer, Expected.data(), Expected.size())) {
    Out.Error = "FileDownloader delivered other bytes";
    return Out;
  }
  M.Run([&] {
    ReleaseDownloadFileData(Record);
    // What start-up and discovery made lives for a whole run of the product; this machine's run
    // ends here.
    while (!IsListEmpty(&PrivateIfConfig->Link)) {
      auto *Node = reinterpret_cast<IFCONFIG_PRIVATE_DATA2 *>(GetFirstNode(&PrivateIfConfig->Link));
      RemoveEntryList(&Node->Link);
      FreePool(Node->Interface->IfInfo);
      FreePool(Node->Interface);
      FreePool(Node);
    }
    FreePool(PrivateIfConfig);
    FreePool(DownloadList);
    FreePool(gDialogSmall);
    PrivateIfConfig = nullptr;
    DownloadList = nullptr;
    gDialogSmall = nullptr;
    return EFI_SUCCESS;
  });
  Out.Ok = true;
  return Out;
}

struct Sink {
  uint8_t *Buffer;
  size_t Size;
  size_t Used;
};

size_t Write(char *Data, size_t Size, size_t Count, void *User) {
  auto *S = static_cast<Sink *>(User);
  const size_t N = Size * Count;
  if (N > S->Size - S->Used) return 0;  // more than the file: libcurl fails the transfer
  std::memcpy(S->Buffer + S->Used, Data, N);
  S->Used += N;
  return N;
}

// The peer: libcurl's easy interface with the same request headers, into a fresh buffer of the
// file's size as FileDownloader has (not cleared: the peer need not; its pages are touched by the
// copy, FileDownloader's by clearing them).
Result CurlDownload(const std::string &Url, const std::vector<uint8_t> &Expected, double *Seconds) {
  Result Out;
  CURL *Easy = curl_easy_init();
  if (Easy == nullptr) {
    Out.Error = "curl_easy_init failed";
    return Out;
  }
  Sink S{nullptr, Expected.size(), 0};
  std::unique_ptr<uint8_t[]> Buffer;
  curl_slist *Headers = nullptr;
  for (const char *H : {"Host: 127.0.0.1", "Range: bytes=0-", "User-Agent: DuveRizoRedi/1.0", "Connection: keep-alive"}) {
    Headers = curl_slist_append(Headers, H);
  }
  curl_easy_setopt(Easy, CURLOPT_URL, Url.c_str());
  curl_easy_setopt(Easy, CURLOPT_HTTPHEADER, Headers);
  curl_easy_setopt(Easy, CURLOPT_WRITEFUNCTION, &Write);
  curl_easy_setopt(Easy, CURLOPT_WRITEDATA, &S);
  curl_easy_setopt(Easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(Easy, CURLOPT_BUFFERSIZE, 256L * 1024);  // the receive size the model's layer uses
  CURLcode Code = CURLE_OK;
  *Seconds = bench::Seconds([&] {
    Buffer.reset(new uint8_t[Expected.size()]);
    S.Buffer = Buffer.get();
    Code = curl_easy_perform(Easy);
    return Code == CURLE_OK;
  });
  // Released outside the timing, as FileDownloader's buffer is.
  curl_slist_free_all(Headers);
  curl_easy_cleanup(Easy);
  if (Code != CURLE_OK) {
    Out.Error = std::string("curl: ") + curl_easy_strerror(Code);
    return Out;
  }
  if (S.Used != Expected.size() || std::memcmp(Buffer.get(), Expected.data(), Expected.size()) != 0) {
    Out.Error = "curl delivered other bytes";
    return Out;
  }
  Out.Ok = true;
  return Out;
}

}  // namespace

int main(int Argc, char **Argv) {
  const size_t Segment = Argc > 1 ? static_cast<size_t>(std::strtoull(Argv[1], nullptr, 10)) : 1440;
  const std::string Path = bench::ProgramDir(Argv[0]) + "/" + kName;
  std::vector<uint8_t> Expected;
  if (!bench::MakeFile(Path, kFileSize) || !bench::ReadWhole(Path, &Expected)) {
    std::fprintf(stderr, "bench_download: cannot make %s\n", Path.c_str());
    return 1;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);

  nettest::Nginx Server;
  std::filesystem::create_symlink(std::filesystem::absolute(Path), Server.Root() / kName);
  try {
    Server.Start();
  } catch (const std::exception &E) {
    std::fprintf(stderr, "bench_download: %s\n", E.what());
    return 1;
  }

  double BestProduct = 1e30;
  double BestCurl = 1e30;
  uint64_t Responses = 0;
  for (int Round = 0; Round < kRounds; Round++) {
    double Product = 0;
    double Peer = 0;
    Result P = ProductDownload(Server.BaseUrl(), Segment, Expected, &Product);
    Result C = CurlDownload(Server.BaseUrl() + kName, Expected, &Peer);
    if (!P.Ok || !C.Ok) {
      std::fprintf(stderr, "bench_download: %s\n", (!P.Ok ? P.Error : C.Error).c_str());
      return 1;
    }
    Responses = P.Responses;
    BestProduct = Product < BestProduct ? Product : BestProduct;
    BestCurl = Peer < BestCurl ? Peer : BestCurl;
  }

  const double MiB = static_cast<double>(kFileSize) / static_cast<double>(bench::kMiB);
  std::printf("download of %.0f MiB from loopback nginx (%s)\n", MiB, Server.BaseUrl().c_str());
  std::printf("  FileDownloader over the model's HTTP layer, %s per Response (%llu calls):\n",
              Segment == 0 ? "up to 1 MiB" : (std::to_string(Segment) + " bytes").c_str(),
              static_cast<unsigned long long>(Responses));
  std::printf("                                %8.1f MiB/s\n", MiB / BestProduct);
  std::printf("  libcurl easy interface:       %8.1f MiB/s\n", MiB / BestCurl);
  std::printf("  ratio FileDownloader/libcurl: %8.2f\n", BestCurl / BestProduct);
  // One line for bench/run.sh's table: name, subject, peer, ratio (tab-separated).
  std::printf("result: download\tFileDownloader %.1f MiB/s\tlibcurl %.1f MiB/s\t%.2f\n", MiB / BestProduct,
              MiB / BestCurl, BestCurl / BestProduct);
  curl_global_cleanup();
  return 0;
}
