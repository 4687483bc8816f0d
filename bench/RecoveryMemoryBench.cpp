// Peak memory of the recovery sequence against the size of the image it boots, in one run.
//
// Usage: bench_recovery_memory [MiB]. A real ISO of about that size (default 512) is made once
// next to the program: an El Torito EFI boot image holding the test boot loader, and a filler
// file of pseudo-random bytes. It is signed with the build's signing key and served by nginx on a
// loopback address at the port of the compiled-in download URL; the model's HTTP layer sends the
// download host there. RunISOBootSequence2 then brings up the NIC, downloads the signature and
// the image, verifies, registers the RAM disk and boots the loader from it, as on a machine.
//
// The figure is the high-water mark of pool and page memory over the sequence (the model's
// accounting), less what was allocated before it, divided by the image size: the image is to be
// held once, so the ratio should be close to 1. The growth of the process's peak resident size
// is printed beside it; it also counts what the model and libcurl hold, outside the pool.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "BenchSupport.h"
#include "tests/support/TestMachine.h"
#include "boot/IsoSequence.h"
#include "tests/support/Servers.h"

namespace {

constexpr const CHAR16 *kSignatureName = u"ORX_WinPE_ARM64.ISO.RSIG";
constexpr const CHAR16 *kImageName = u"ORX_WinPE_ARM64.ISO";

size_t FileSize(const std::string &Path) {
  struct stat Info {};
  return stat(Path.c_str(), &Info) == 0 ? static_cast<size_t>(Info.st_size) : 0;
}

// An ISO as the publisher makes one, of Size bytes give or take a sector; kept once made. The
// ISO's own tables and the boot image are measured first, and the filler makes up the rest.
bool MakeBigIso(const std::string &Dir, const std::string &Iso, size_t Size) {
  if (FileSize(Iso) != 0) {
    return true;
  }
  const std::string Work = Dir + "/recovery-iso.work";
  const std::string Img = Work + "/efiboot.img";
  const std::string Loader = Work + "/loader.efi";
  auto Master = [&](const std::string &Out) {
    return testsupport::Shell("xorriso -as mkisofs -quiet -R -J -e efiboot.img -no-emul-boot -o " + Out + " " + Work +
                           "/root 2>/dev/null") == 0;
  };
  testsupport::Shell("rm -rf " + Work);
  bool Ok = testsupport::Shell("mkdir -p " + Work + "/root") == 0;
  std::ofstream(Loader, std::ios::binary) << testsupport::kLoaderPrefix << std::string(5000, 'L');
  Ok = Ok && testsupport::Shell("mkfs.vfat -C " + Img + " 2880 >/dev/null && mmd -i " + Img + " ::EFI ::EFI/BOOT && mcopy -i " +
                             Img + " " + Loader + " ::EFI/BOOT/BOOTAA64.EFI && cp " + Img + " " + Work + "/root/") == 0;
  Ok = Ok && Master(Work + "/probe.iso");
  const size_t Overhead = FileSize(Work + "/probe.iso") + 2048;  // and the filler's directory entry
  Ok = Ok && Overhead < Size && bench::MakeFile(Work + "/root/FILLER.BIN", (Size - Overhead) & ~size_t{2047});
  Ok = Ok && Master(Iso + ".part") && std::rename((Iso + ".part").c_str(), Iso.c_str()) == 0;
  testsupport::Shell("rm -rf " + Work);
  return Ok;
}

// Peak resident set of this process (VmHWM) in bytes; writing 5 to clear_refs resets it.
size_t PeakResident() {
  std::ifstream Status("/proc/self/status");
  std::string Line;
  while (std::getline(Status, Line)) {
    if (Line.rfind("VmHWM:", 0) == 0) {
      return static_cast<size_t>(std::strtoull(Line.c_str() + 6, nullptr, 10)) * 1024;
    }
  }
  return 0;
}

bool ResetPeakResident() {
  std::ofstream Refs("/proc/self/clear_refs");
  Refs << "5";
  return static_cast<bool>(Refs.flush());
}

std::string RandomLoopbackAddress(std::mt19937 &Rng) {
  char Address[32];
  std::snprintf(Address, sizeof Address, "127.%u.%u.%u", 1 + Rng() % 250, Rng() % 250, 1 + Rng() % 250);
  return Address;
}

}  // namespace

int main(int Argc, char **Argv) {
  const size_t Size = (Argc > 1 ? std::strtoull(Argv[1], nullptr, 10) : 512) * bench::kMiB;
  if (Size < 4 * bench::kMiB) {
    std::fprintf(stderr, "bench_recovery_memory: the image must be at least 4 MiB\n");
    return 1;
  }
  const std::string Dir = bench::ProgramDir(Argv[0]);
  const std::string Iso = Dir + "/recovery-" + std::to_string(Size / bench::kMiB) + "MiB.iso";
  const std::string Key = BENCH_SIGNING_KEY;
  if (Key.empty() || FileSize(Key) == 0) {
    std::fprintf(stderr, "bench_recovery_memory: the build has no signing key (an explicit public key is set)\n");
    return 1;
  }
  std::string Ignored;
  if (!MakeBigIso(Dir, Iso, Size) ||
      !bench::RunTool({"openssl", "dgst", "-sha256", "-sign", Key, "-out", Iso + ".RSIG", Iso}, &Ignored)) {
    std::fprintf(stderr, "bench_recovery_memory: cannot make or sign %s (mkfs.vfat, mtools, xorriso, openssl)\n",
                 Iso.c_str());
    return 1;
  }
  const size_t ImageBytes = FileSize(Iso);

  // nginx serves the two files where the compiled-in URL points, through links to the originals.
  nettest::Nginx Server;
  const std::filesystem::path Folder = Server.Root() / (testsupport::CloudPath().substr(1) + "bimage/wim_staging");
  std::filesystem::create_directories(Folder);
  std::filesystem::create_symlink(std::filesystem::absolute(Iso), Folder / sim::ToUtf8(kImageName));
  std::filesystem::create_symlink(std::filesystem::absolute(Iso + ".RSIG"), Folder / sim::ToUtf8(kSignatureName));
  std::mt19937 Rng(std::random_device{}());
  std::string Address;
  for (int Try = 0; Try < 5 && Address.empty(); Try++) {
    Address = RandomLoopbackAddress(Rng);
    Server.ListenOn(Address, static_cast<uint16_t>(testsupport::CloudPort()));
    try {
      Server.Start();
    } catch (const std::exception &) {
      Address.clear();
    }
  }
  if (Address.empty()) {
    std::fprintf(stderr, "bench_recovery_memory: nginx did not start\n");
    return 1;
  }

  sim::Machine M;
  testsupport::Attach(M);
  gDebugLogging = FALSE;
  sim::HttpOptions Http;  // one TCP segment per Response, as the firmware's HTTP layer gives it
  Http.Hosts[testsupport::CloudHostName()] = Address;
  sim::Network Net(M, Http);
  sim::NicOptions Nic;
  Nic.Name = u"eth0";
  Net.AddNic(Nic);
  sim::InstallDevicePathFromText(M);
  sim::InstallDevicePathUtilities(M);
  sim::RamDiskDriver &Driver = M.Make<sim::RamDiskDriver>(M);
  if (CreateDownloadList() != EFI_SUCCESS) {
    return 1;
  }
  CreateDialogSmall();
  DrawDialogSmallFrame();

  // At the boot loader: what is allocated while the image is the RAM disk it runs from.
  size_t AtBoot = 0;
  bool DiskIsTheDownloadBuffer = false;
  int LoaderRuns = 0;
  M.RegisterImage(testsupport::kLoaderPrefix, [&](EFI_HANDLE, EFI_SYSTEM_TABLE *) {
    LoaderRuns++;
    AtBoot = M.Pool().OutstandingBytes();
    DOWNLOAD_FILE_DATA *Record = testsupport::RecordNamed(kImageName);
    DiskIsTheDownloadBuffer = Record != nullptr && Driver.Disks().size() == 1 &&
                              Driver.Disks()[0]->Base == reinterpret_cast<uintptr_t>(Record->FileBuffer) &&
                              Driver.Disks()[0]->Size == ImageBytes;
    return EFI_SUCCESS;
  }, "loader");

  const size_t Before = M.Pool().OutstandingBytes();
  M.Pool().ResetPeak();
  const bool RssReset = ResetPeakResident();
  const size_t RssBefore = PeakResident();
  UINT32 ErrorCode = ERROR_CODE_START;
  UINT32 HttpStatus = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  double Took = bench::Seconds([&] {
    Status = M.Run([&] { return RunISOBootSequence2(kSignatureName, kImageName, &ErrorCode, &HttpStatus); });
    return true;
  });
  const size_t RssPeak = PeakResident();
  const size_t Peak = M.Pool().PeakBytes() - Before;

  if (Status != EFI_SUCCESS || LoaderRuns != 1) {
    std::fprintf(stderr, "bench_recovery_memory: the sequence ended with %#llx (ErrorCode %u), loader runs %d\n%s\n",
                 static_cast<unsigned long long>(Status), ErrorCode, LoaderRuns, M.DumpScreen().c_str());
    return 1;
  }
  if (!DiskIsTheDownloadBuffer) {
    std::fprintf(stderr, "bench_recovery_memory: the RAM disk is not the download buffer\n");
    return 1;
  }
  // What stays is the run-long interface list the bring-up made; nothing else may.
  const auto Left = testsupport::Unowned(M);
  if (!Left.empty() || !M.Faults().empty()) {
    std::fprintf(stderr, "bench_recovery_memory: left allocated:%s\n%s\n", testsupport::Describe(Left).c_str(),
                 M.Report().c_str());
    return 1;
  }

  const double MiB = static_cast<double>(bench::kMiB);
  const double Image = static_cast<double>(ImageBytes);
  std::printf("recovery sequence over a %.1f MiB ISO from nginx (%s), %llu Response calls, %.1f s\n", Image / MiB,
              Address.c_str(), static_cast<unsigned long long>(Net.ResponseCalls()), Took);
  std::printf("  image size:                            %10.1f MiB\n", Image / MiB);
  std::printf("  peak pool use of the sequence:         %10.1f MiB\n", static_cast<double>(Peak) / MiB);
  std::printf("  pool use at the boot loader:           %10.1f MiB\n", static_cast<double>(AtBoot - Before) / MiB);
  std::printf("  ratio peak/image:                      %10.3f\n", static_cast<double>(Peak) / Image);
  if (RssReset && RssPeak >= RssBefore) {
    std::printf("  process peak RSS growth (model too):   %10.1f MiB  (%.3f of the image)\n",
                static_cast<double>(RssPeak - RssBefore) / MiB, static_cast<double>(RssPeak - RssBefore) / Image);
  }
  std::printf("  download + verify + boot:              %10.1f MiB/s\n", Image / MiB / Took);
  // One line for bench/run.sh's table: name, subject, peer, ratio (tab-separated).
  std::printf("result: recovery peak memory\tpeak pool %.1f MiB\timage %.1f MiB\t%.3f\n",
              static_cast<double>(Peak) / MiB, Image / MiB, static_cast<double>(Peak) / Image);
  // The machine's report at its end lists what stays allocated: the interface list, which the
  // product keeps for the whole run.
  std::fflush(stdout);
  return 0;
}
