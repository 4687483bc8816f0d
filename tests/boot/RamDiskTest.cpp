// RAM disk registration, the boot-path search by device-path text, the boot and the removal, on
// the bytes of ISOs made with the real tools.
#include <gtest/gtest.h>

#include "tests/support/TestMachine.h"
#include "Library/MemoryAllocationLib.h"
#include "boot/RamDisk.h"

using namespace testsupport;

namespace {

// The RAM disk driver and the device-path protocols, the log off; the loader is the test's.
MachineWith RamDiskMachine() { return {.Globals = true, .Logging = FALSE, .RamDisk = true}; }

// Load puts an ISO and its download record in place, CreateRamDisk registers that memory as a
// disk, and BootIsoImage starts the loader from it. The buffer belongs to the test throughout:
// where a test frees it, FreeImage comes after RemoveRamDisk, or straight after a registration
// that failed, because the disk reads from that same memory.
class RamDisk : public MachineTestOn<RamDiskMachine> {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // The model picks this handler by the first bytes of a loaded image, so an image made by
    // Loader() runs it. LoaderResult is read when the handler runs, which lets a test change the
    // status after SetUp.
    M.RegisterImage(kLoaderPrefix, [this](EFI_HANDLE, EFI_SYSTEM_TABLE *) {
      LoaderRuns++;
      return LoaderResult;
    }, "loader");
  }

  // The ISO in zero-filled pool memory, as the downloader leaves it.
  void Load(const std::string &Iso) {
    ASSERT_FALSE(Iso.empty()) << "mkfs.vfat, mtools or xorriso failed";
    // Cleared first because one test calls Load once per case, and no field may carry over.
    Record = {};
    Record.Completed = 1;
    // Equal lengths describe a finished download; DiskText derives the disk's last address from
    // ContentLength.
    Record.ContentLength = Record.Downloaded = Iso.size();
    Buffer = AllocateZeroPool(Iso.size());
    Record.FileBuffer = static_cast<UINT8 *>(Buffer);
    ASSERT_NE(Record.FileBuffer, nullptr);
    std::memcpy(Record.FileBuffer, Iso.data(), Iso.size());
  }
  void FreeImage() { FreePool(Buffer); }
  // Builds the text expected for the disk: first address, last address (inclusive, hence the - 1)
  // and instance 0. A buffer of 0x1000 bytes at 0x1000 gives VirtualCD(0x1000,0x1fff,0).
  std::string DiskText() const {
    char B[80];
    auto Base = reinterpret_cast<unsigned long long>(Record.FileBuffer);
    std::snprintf(B, sizeof B, "VirtualCD(0x%llx,0x%llx,0)", Base, Base + Record.ContentLength - 1);
    return B;
  }
  static std::string Loader() { return kLoaderPrefix + std::string(5000, 'L'); }

  DOWNLOAD_FILE_DATA Record{};
  void *Buffer = nullptr;
  int LoaderRuns = 0;
  EFI_STATUS LoaderResult = EFI_SUCCESS;
};

}  // namespace

TEST_F(RamDisk, BootsTheLoaderInsideTheIsoAndRemovesTheDisk) {
  Load(MakeIso({{"EFI/BOOT/BOOTAA64.EFI", Loader()}, {"README.TXT", "hello"}}));
  // The fixture's machine has its log off, so this test adds a stick and switches logging on
  // before the disk is created: the creation message is among those checked below.
  sim::Volume &Stick = AddLogStick(M);
  gDebugLogging = TRUE;

  ASSERT_EQ(M.Run([&] { return CreateRamDisk(&Record); }), EFI_SUCCESS);
  EXPECT_TRUE(gRamDiskCreated);
  EXPECT_EQ(sim::ToUtf8(gTextBootDeviceNode), DiskText());
  // ASSERT rather than EXPECT, since the next line indexes the first disk.
  ASSERT_EQ(Driver->Disks().size(), 1u);
  ASSERT_NE(Driver->Disks()[0]->FileSystem, nullptr) << "the model found no El Torito EFI image";

  EXPECT_EQ(M.Run([] { return BootIsoImage(); }), EFI_SUCCESS);
  EXPECT_EQ(LoaderRuns, 1);
  ASSERT_EQ(M.Images().Loads().size(), 1u);
  const std::string Path = M.Images().Loads()[0].DevicePathText;
  // rfind with position 0 can match only at the start, so this is a prefix test: the loaded path
  // must begin with the disk's own node, followed by CD-ROM entry 0.
  EXPECT_EQ(Path.rfind(DiskText() + "/CDROM(0x0,", 0), 0u) << Path;
  // The path asks for .efi while the ISO holds BOOTAA64.EFI, so the load relies on file names
  // matching regardless of case.
  EXPECT_TRUE(Contains(Path, "/EFI\\BOOT\\BOOTAA64.efi")) << Path;

  std::string Log = LogOf(Stick);
  EXPECT_TRUE(Contains(Log, "DEBUG: CreateRamDisk(): RAMDisk Created: gTextBootDeviceNode=" + DiskText())) << Log;
  EXPECT_TRUE(Contains(Log, "DEBUG: GetBootDevicePath(): Found devce LoopVar [")) << Log;
  EXPECT_TRUE(Contains(Log, "___________START______________PAGE_______________END_TYPE_ATTRIB")) << Log;
  EXPECT_TRUE(Contains(Log, "DEBUG_MEMORY_MAP: Available ConventionalMemory Total (<4GB)[")) << Log;
  EXPECT_TRUE(Contains(Log, "DEBUG: BootIsoImage() returns [0]")) << Log;

  M.Run([] {
    RemoveRamDisk();
    return EFI_SUCCESS;
  });
  EXPECT_FALSE(gRamDiskCreated);
  EXPECT_TRUE(Driver->Disks().empty());
  ASSERT_EQ(Driver->UnregisterCalls(), 1u);
  // The call record says whether the disk's memory was still allocated at the moment of
  // unregistering. It has to be, so FreeImage comes afterwards.
  EXPECT_TRUE(Driver->Calls().back().BackingLive);
  FreeImage();
  // Read after FreeImage, so the test's own buffer is out of the count and a remainder points to
  // the code under test.
  EXPECT_EQ(M.Pool().OutstandingAllocations(), 0u) << M.Pool().LeakReport();
}

// EFI_ABORTED is the loader's own status, so getting it back shows that BootIsoImage passes on
// what the started image returned. The image must also be gone from memory although it failed.
TEST_F(RamDisk, LoaderStatusComesBackAndNothingStaysLoaded) {
  Load(MakeIso({{"EFI/BOOT/BOOTAA64.EFI", Loader()}}));
  LoaderResult = EFI_ABORTED;
  ASSERT_EQ(M.Run([&] { return CreateRamDisk(&Record); }), EFI_SUCCESS);
  EXPECT_EQ(M.Run([] { return BootIsoImage(); }), EFI_ABORTED);
  EXPECT_EQ(M.Images().LoadedAndNotUnloaded(), 0u);
  M.Run([] {
    RemoveRamDisk();
    return EFI_SUCCESS;
  });
  FreeImage();
  EXPECT_EQ(M.Pool().OutstandingAllocations(), 0u) << M.Pool().LeakReport();
}

// The disk itself registers normally and only the load fails. OTHER.EFI carries the loader's bytes
// too, so starting the wrong file would raise LoaderRuns.
TEST_F(RamDisk, IsoWithoutTheBootFileFailsToLoadAndIsStillRemoved) {
  Load(MakeIso({{"EFI/BOOT/OTHER.EFI", Loader()}}));
  ASSERT_EQ(M.Run([&] { return CreateRamDisk(&Record); }), EFI_SUCCESS);
  EFI_STATUS Status = M.Run([] { return BootIsoImage(); });
  EXPECT_TRUE(EFI_ERROR(Status));
  EXPECT_EQ(LoaderRuns, 0);
  M.Run([] {
    RemoveRamDisk();
    return EFI_SUCCESS;
  });
  EXPECT_TRUE(Driver->Disks().empty());
  FreeImage();
  EXPECT_EQ(M.Pool().OutstandingAllocations(), 0u) << M.Pool().LeakReport();
}

TEST_F(RamDisk, EmptyStoredTextStopsBeforeAnySearchWithAnError) {
  // The text is a global that BootIsoImage reads, so clearing it stands for a boot without a
  // registered disk.
  gTextBootDeviceNode[0] = 0;
  EFI_STATUS Status = M.Run([] { return BootIsoImage(); });
  EXPECT_TRUE(EFI_ERROR(Status)) << "nothing was booted: the status must say so";
  EXPECT_TRUE(M.Images().Loads().empty());
  EXPECT_EQ(M.Pool().OutstandingAllocations(), 0u) << M.Pool().LeakReport();
}

// Two file systems whose texts contain the disk's: the one listed first wins, even when the
// disk's text sits in the middle of its own.
TEST_F(RamDisk, FirstFileSystemContainingTheDiskTextIsChosen) {
  Load(MakeIso({{"EFI/BOOT/BOOTAA64.EFI", Loader()}}));
  uint64_t Base = reinterpret_cast<uint64_t>(Record.FileBuffer);
  // Inclusive end address, the same rule as in DiskText; otherwise the decoy's text would not
  // contain the disk's.
  uint64_t End = Base + Record.ContentLength - 1;
  // Payload of a RAM disk node: start address in bytes 0-7, end address in 8-15, type GUID in
  // 16-31, and the instance number in 32-33, left at 0.
  sim::Bytes Node(34, 0);
  std::memcpy(Node.data(), &Base, 8);
  std::memcpy(Node.data() + 8, &End, 8);
  std::memcpy(Node.data() + 16, &gEfiVirtualCdGuid, 16);
  sim::VolumeOptions Decoy;
  Decoy.Files = {{"\\EFI\\BOOT\\BOOTAA64.EFI", "not the one"}};
  // Added before CreateRamDisk so that the decoy is listed ahead of the real disk's file system.
  M.AddVolume(Decoy, sim::DevicePathBuilder()
                         .PciRoot(0)
                         .Pci(7, 0)
                         .Raw(MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP, Node)
                         .HardDrive(1, 0x800, 0x1000)
                         .Build());
  ASSERT_EQ(M.Run([&] { return CreateRamDisk(&Record); }), EFI_SUCCESS);

  CHAR16 Found[TEXT_BOOT_DEVICE_NODE_LENGTH] = {};
  ASSERT_EQ(M.Run([&] { return GetBootDevicePath(gTextBootDeviceNode, Found); }), EFI_SUCCESS);
  const std::string Text = sim::ToUtf8(Found);
  // The Pci(0x7,0x0) prefix belongs to the decoy alone, which proves that the search took the
  // first match and accepted the disk's text in mid-path.
  EXPECT_EQ(Text.rfind("PciRoot(0x0)/Pci(0x7,0x0)/" + DiskText() + "/HD(", 0), 0u) << Text;
  M.Run([] {
    RemoveRamDisk();
    return EFI_SUCCESS;
  });
  FreeImage();
  EXPECT_EQ(M.Pool().OutstandingAllocations(), 0u) << M.Pool().LeakReport();
}

TEST_F(RamDisk, NoFileSystemOnTheDiskIsNotFound) {
  CHAR16 Found[TEXT_BOOT_DEVICE_NODE_LENGTH] = {};
  EXPECT_EQ(M.Run([&] { return GetBootDevicePath(u"VirtualCD(0x1000,0x1fff,0)", Found); }), EFI_NOT_FOUND);
  // An empty text is contained in every other text and would match whatever came first, so it is
  // refused as a bad argument instead of being searched for.
  EXPECT_EQ(M.Run([&] { return GetBootDevicePath(u"", Found); }), EFI_INVALID_PARAMETER);
  EXPECT_EQ(M.Pool().OutstandingAllocations(), 0u) << M.Pool().LeakReport();
}

TEST_F(RamDisk, AlreadyStartedCountsAsRegisteredOnlyWithAPath) {
  Load(MakeIso({{"EFI/BOOT/BOOTAA64.EFI", Loader()}}));
  // The argument says whether a device path comes back with the "already started" answer. With
  // one, the disk can be named and booted, so the registration counts as a success.
  Driver->AnswerAlreadyStarted(true);
  EXPECT_EQ(M.Run([&] { return CreateRamDisk(&Record); }), EFI_SUCCESS);
  EXPECT_EQ(sim::ToUtf8(gTextBootDeviceNode), DiskText());
  M.Run([] {
    RemoveRamDisk();
    return EFI_SUCCESS;
  });
  EXPECT_TRUE(Driver->Disks().empty());

  Driver->AnswerAlreadyStarted(false);
  EFI_STATUS Status = M.Run([&] { return CreateRamDisk(&Record); });
  EXPECT_TRUE(EFI_ERROR(Status)) << "no path came back: the disk cannot be found again";
  // The flag stays set although the call failed: the driver may hold the disk, and RemoveRamDisk
  // still has to be able to act.
  EXPECT_TRUE(gRamDiskCreated);
  M.Run([] {
    RemoveRamDisk();
    return EFI_SUCCESS;
  });
  EXPECT_FALSE(gRamDiskCreated);
}

// A disk whose text does not fit the 200-character store is still unregistered before the
// caller frees its memory, with the path the registration returned.
TEST_F(RamDisk, DiskWhoseTextCannotBeStoredIsStillUnregistered) {
  Load(MakeIso({{"EFI/BOOT/BOOTAA64.EFI", Loader()}}));
  sim::DevicePathBuilder Deep;
  Deep.PciRoot(0);
  // Twenty nodes make the text too long: PciRoot(0x0) has 12 characters, the first 16 nodes add 13
  // each and the last 4 add 14 each, 276 in all before the disk's own node.
  for (int I = 0; I < 20; I++) Deep.Pci(static_cast<uint8_t>(I), 0);
  Driver->PlaceDisksBelow(Deep.Nodes());
  EFI_STATUS Status = M.Run([&] { return CreateRamDisk(&Record); });
  EXPECT_EQ(Status, EFI_BUFFER_TOO_SMALL);
  EXPECT_TRUE(gRamDiskCreated);
  // The store is left empty rather than holding a cut-off text that would name no disk.
  EXPECT_EQ(gTextBootDeviceNode[0], 0);
  M.Run([] {
    RemoveRamDisk();
    return EFI_SUCCESS;
  });
  EXPECT_TRUE(Driver->Disks().empty());
  // With no stored text there is no path to rebuild, so a single call with the registered path is
  // enough.
  ASSERT_EQ(Driver->UnregisterCalls(), 1u);
  EXPECT_EQ(Driver->Calls().back().Status, EFI_SUCCESS);
  FreeImage();
  EXPECT_EQ(M.Pool().OutstandingAllocations(), 0u) << M.Pool().LeakReport();
}

// The first removal clears gRamDiskCreated; the second must find nothing to do and leave the
// driver alone.
TEST_F(RamDisk, RemovingTwiceUnregistersOnce) {
  Load(MakeIso({{"EFI/BOOT/BOOTAA64.EFI", Loader()}}));
  ASSERT_EQ(M.Run([&] { return CreateRamDisk(&Record); }), EFI_SUCCESS);
  for (int I = 0; I < 2; I++) {
    M.Run([] {
      RemoveRamDisk();
      return EFI_SUCCESS;
    });
  }
  EXPECT_EQ(Driver->UnregisterCalls(), 1u);
  FreeImage();
}

TEST_F(RamDisk, NoRamDiskProtocolFailsTheRegistration) {
  // Taken away before the registration, so CreateRamDisk meets a firmware without RAM disk
  // support. Nothing is registered then, and the buffer can be freed without a removal.
  M.UninstallProtocol(M.Handles().HandlesWith(gEfiRamDiskProtocolGuid).at(0), gEfiRamDiskProtocolGuid);
  Load(MakeIso({{"EFI/BOOT/BOOTAA64.EFI", Loader()}}));
  EXPECT_EQ(M.Run([&] { return CreateRamDisk(&Record); }), EFI_NOT_FOUND);
  EXPECT_FALSE(gRamDiskCreated);
  FreeImage();
}

namespace {

// The from-text and utilities protocols of the model, with one conversion made to fail.
struct BrokenPaths {
  // The state is static because protocol functions are plain pointers and receive no object to
  // keep it in.
  static inline EFI_DEVICE_PATH_FROM_TEXT_PATH RealFromText = nullptr;
  static inline const char16_t *FailText = nullptr;  // texts containing this convert to NULL
  static inline bool FailAppend = false;
  static inline bool DisksElsewhere = false;  // every VirtualCD text names a disk somewhere else

  static EFI_DEVICE_PATH_PROTOCOL *EFIAPI FromText(const CHAR16 *Text) {
    // Matches anywhere in the text: with "/CDROM(" the full file system path fails to convert,
    // while the disk's own VirtualCD text still does.
    if (FailText != nullptr && std::u16string(Text).find(FailText) != std::u16string::npos) return nullptr;
    if (DisksElsewhere && std::u16string(Text).rfind(u"VirtualCD(", 0) == 0) {
      return RealFromText(u"VirtualCD(0x1000,0x1fff,0)");
    }
    return RealFromText(Text);
  }
  static EFI_DEVICE_PATH_PROTOCOL *EFIAPI Append(const EFI_DEVICE_PATH_PROTOCOL *, const EFI_DEVICE_PATH_PROTOCOL *) {
    return nullptr;
  }
  // Patches the machine's protocol tables in place. Call it once per machine: a second call would
  // save FromText as RealFromText, and the conversion would then call itself without end.
  static void Install(sim::Machine &M, const char16_t *Text, bool Append) {
    EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *F = nullptr;
    EFI_DEVICE_PATH_UTILITIES_PROTOCOL *U = nullptr;
    M.Run([&] {
      gBS->LocateProtocol(&gEfiDevicePathFromTextProtocolGuid, nullptr, reinterpret_cast<VOID **>(&F));
      gBS->LocateProtocol(&gEfiDevicePathUtilitiesProtocolGuid, nullptr, reinterpret_cast<VOID **>(&U));
      return EFI_SUCCESS;
    });
    RealFromText = F->ConvertTextToDevicePath;
    F->ConvertTextToDevicePath = &BrokenPaths::FromText;
    FailText = Text;
    if (Append) U->AppendDeviceNode = &BrokenPaths::Append;
  }
};

}  // namespace

// When the boot path cannot be built from its texts nothing is loaded, the caller learns of an
// error, and whatever was built before is freed.
TEST_F(RamDisk, BootPathThatCannotBeBuiltIsAnErrorAndLeavesNothing) {
  struct Case {
    const char *Step;
    const char16_t *FailText;
    bool FailAppend;
    const char *Log;
  };
  // One case per stage of building the boot path: the file system's text, the boot file's text,
  // and the joining of the two. Each must log its own message.
  const Case Cases[] = {
      {"file system path", u"/CDROM(", false, "DEBUG: BootIsoImage(): ERROR: DevicePath is not found."},
      {"boot file node", u"BOOTAA64", false, "DEBUG: BootIsoImage(): ERROR: DeviceNode is not found."},
      {"appended path", nullptr, true, "DEBUG: BootIsoImage(): ERROR: BootDevicePath is not found."},
  };
  for (const Case &C : Cases) {
    // Each case gets its own machine because Install changes the protocol tables for good. Load
    // comes after it, so the ISO buffer is taken from, and checked against, this machine's pool.
    TestMachine Machine({.Globals = true, .Logging = TRUE, .Stick = true, .RamDisk = true});
    sim::Machine &Own = Machine.M;
    sim::Volume &Stick = *Machine.Stick;
    sim::RamDiskDriver &OwnDriver = *Machine.Driver;
    BrokenPaths::Install(Own, C.FailText, C.FailAppend);
    Load(MakeIso({{"EFI/BOOT/BOOTAA64.EFI", Loader()}}));
    ASSERT_EQ(Own.Run([&] { return CreateRamDisk(&Record); }), EFI_SUCCESS) << C.Step;

    EFI_STATUS Status = Own.Run([] { return BootIsoImage(); });
    EXPECT_TRUE(EFI_ERROR(Status)) << C.Step;
    EXPECT_TRUE(Own.Images().Loads().empty()) << C.Step;
    std::string Log = LogOf(Stick);
    EXPECT_TRUE(Contains(Log, C.Log)) << C.Step << Log;
    // This message carries the name RunISOBootSequence(), yet it is expected here from a direct
    // call of BootIsoImage.
    EXPECT_TRUE(Contains(Log, "DEBUG: RunISOBootSequence(): ERROR: BootImage Failed. Status = ")) << C.Step << Log;
    Own.Run([] {
      RemoveRamDisk();
      return EFI_SUCCESS;
    });
    EXPECT_TRUE(OwnDriver.Disks().empty()) << C.Step;
    FreeImage();
    EXPECT_EQ(Own.Pool().OutstandingAllocations(), 0u) << C.Step << Own.Pool().LeakReport();
  }
  // The cases' machines are gone; the fixture's machine is attached again before the tear-down.
  Attach(M);
}

// A stored text whose path, rebuilt by the firmware, does not name the disk: the disk is still
// unregistered (with the path the registration gave) before the caller frees its memory.
TEST_F(RamDisk, DiskNotFoundByItsRebuiltPathIsUnregisteredByTheRegisteredOne) {
  // With no text to fail and no append to break, conversions pass straight through until
  // DisksElsewhere is set.
  BrokenPaths::Install(M, nullptr, false);
  Load(MakeIso({{"EFI/BOOT/BOOTAA64.EFI", Loader()}}));
  ASSERT_EQ(M.Run([&] { return CreateRamDisk(&Record); }), EFI_SUCCESS);
  // Set after the registration, so the disk and its stored text are genuine and only the path
  // rebuilt during removal goes astray.
  BrokenPaths::DisksElsewhere = true;
  M.Run([] {
    RemoveRamDisk();
    return EFI_SUCCESS;
  });
  EXPECT_FALSE(gRamDiskCreated);
  EXPECT_TRUE(Driver->Disks().empty());
  // The first call uses the rebuilt path, 0x1000 to 0x1fff, which names no registered disk; the
  // second uses the path kept from the registration and succeeds.
  ASSERT_EQ(Driver->UnregisterCalls(), 2u);
  EXPECT_EQ(Driver->Calls().back().Status, EFI_SUCCESS);
  EXPECT_TRUE(Driver->Calls().back().BackingLive);
  FreeImage();
  EXPECT_EQ(M.Pool().OutstandingAllocations(), 0u) << M.Pool().LeakReport();
}
