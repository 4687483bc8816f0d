// File systems: the open modes, positions, info records and failures the debug log relies on.
#include <gtest/gtest.h>

#include <cstring>

#include "Protocol/SimpleFileSystem.h"
#include "sim/Sim.h"

namespace {

using sim::Machine;
using sim::Volume;
using sim::VolumeOptions;

// These three are the mode combinations that Open accepts. The mode table below shows write alone
// and create without write being refused.
constexpr UINT64 kRead = EFI_FILE_MODE_READ;
constexpr UINT64 kReadWrite = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
constexpr UINT64 kCreate = EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;

VolumeOptions LogStick() {
  VolumeOptions O;
  // The folder has to exist beforehand, since creating a file does not create the folders on its
  // path.
  O.Folders = {"\\OrvaneLog"};
  return O;
}

struct Files : ::testing::Test {
  Machine M;

  // The caller owns the returned handle and has to close it, or OpenFileHandles stays above zero.
  // EXPECT is used because ASSERT cannot appear in a function that returns a value.
  EFI_FILE_PROTOCOL *Root(Volume &V) {
    EFI_FILE_PROTOCOL *R = nullptr;
    EXPECT_EQ(V.Protocol()->OpenVolume(V.Protocol(), &R), EFI_SUCCESS);
    return R;
  }
  EFI_STATUS Open(EFI_FILE_PROTOCOL *From, const char16_t *Name, UINT64 Mode, EFI_FILE_PROTOCOL **Out) {
    return From->Open(From, Out, const_cast<CHAR16 *>(Name), Mode, 0);
  }
  UINT64 FileSize(EFI_FILE_PROTOCOL *F) {
    UINTN Size = 0;
    // The first call passes size 0 to learn the size needed, and the second fills a buffer of that
    // size.
    EXPECT_EQ(F->GetInfo(F, &gEfiFileInfoGuid, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
    // SIZE_OF_EFI_FILE_INFO leaves out the file name, which takes at least the 2 bytes of its
    // terminating zero.
    EXPECT_GE(Size, SIZE_OF_EFI_FILE_INFO + 2);
    std::vector<uint8_t> Buf(Size);
    EXPECT_EQ(F->GetInfo(F, &gEfiFileInfoGuid, &Size, Buf.data()), EFI_SUCCESS);
    return reinterpret_cast<EFI_FILE_INFO *>(Buf.data())->FileSize;
  }
  // One debug-log entry: open (or create) the file, write at FileSize - 1, close.
  void LogEntry(Volume &V, const std::string &Bytes) {
    EFI_FILE_PROTOCOL *R = Root(V), *F = nullptr;
    // The plain open comes first, so the create mode is used just when that open fails.
    if (Open(R, u"\\OrvaneLog\\boot.log", kReadWrite, &F) != EFI_SUCCESS) {
      ASSERT_EQ(Open(R, u"\\OrvaneLog\\boot.log", kCreate, &F), EFI_SUCCESS);
    }
    UINT64 Size = FileSize(F);
    // With an empty file, Size - 1 would wrap to all ones, the value that asks for the end of the
    // file. The seek is skipped and the write starts at position 0.
    if (Size != 0) ASSERT_EQ(F->SetPosition(F, Size - 1), EFI_SUCCESS);
    UINTN N = Bytes.size();
    EXPECT_EQ(F->Write(F, &N, const_cast<char *>(Bytes.data())), EFI_SUCCESS);
    EXPECT_EQ(N, Bytes.size());
    F->Close(F);
    R->Close(R);
  }
};

TEST_F(Files, OpenModesOnMissingAndExistingFiles) {
  Volume &V = M.AddUsbStick(LogStick());
  EFI_FILE_PROTOCOL *R = Root(V), *F = nullptr;
  struct Case {
    const char16_t *Name;
    UINT64 Mode;
    EFI_STATUS Status;
  };
  // The rows share one volume and their order matters. The first ones need boot.log to be missing,
  // the successful kCreate row makes it, and the row after that opens it in another case.
  const Case Cases[] = {
      {u"\\OrvaneLog\\boot.log", kRead, EFI_NOT_FOUND},
      {u"\\OrvaneLog\\boot.log", kReadWrite, EFI_NOT_FOUND},
      {u"\\OrvaneLog\\boot.log", EFI_FILE_MODE_WRITE, EFI_INVALID_PARAMETER},
      {u"\\OrvaneLog\\boot.log", EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ, EFI_INVALID_PARAMETER},
      {u"\\Missing\\boot.log", kCreate, EFI_NOT_FOUND},  // folders are not made on the way
      {u"\\OrvaneLog\\boot.log", kCreate, EFI_SUCCESS},
      {u"\\ORVANELOG\\BOOT.LOG", kReadWrite, EFI_SUCCESS},  // FAT names ignore case
      {u"\\orvanelog", kRead, EFI_SUCCESS},
  };
  for (const Case &C : Cases) {
    // Cleared for every row, so that a failed open does not leave the previous, already closed
    // handle to be closed again.
    F = nullptr;
    EXPECT_EQ(Open(R, C.Name, C.Mode, &F), C.Status) << sim::ToUtf8(C.Name) << " mode " << C.Mode;
    if (F != nullptr) F->Close(F);
  }
  EXPECT_TRUE(V.Exists("\\OrvaneLog\\boot.log"));
  R->Close(R);
  EXPECT_EQ(M.OpenFileHandles(), 0u);
}

TEST_F(Files, NamesResolveRelativeToTheOpenedDirectory) {
  Volume &V = M.AddUsbStick(LogStick());
  V.WriteFile("\\OrvaneLog\\old.log", "xyz");
  EFI_FILE_PROTOCOL *R = Root(V), *Dir = nullptr, *F = nullptr;
  ASSERT_EQ(Open(R, u"\\OrvaneLog", kRead, &Dir), EFI_SUCCESS);
  EXPECT_EQ(Open(Dir, u"OLD.LOG", kRead, &F), EFI_SUCCESS);
  F->Close(F);
  EXPECT_EQ(Open(Dir, u"\\OrvaneLog\\old.log", kRead, &F), EFI_SUCCESS);  // absolute from anywhere
  F->Close(F);
  // The ".." leads from OrvaneLog up to the root, and the rest of the path goes down again from
  // there.
  EXPECT_EQ(Open(Dir, u"..\\OrvaneLog\\old.log", kRead, &F), EFI_SUCCESS);
  F->Close(F);
  // The root holds just the folder, so the bare name that worked from Dir is not found here.
  EXPECT_EQ(Open(R, u"old.log", kRead, &F), EFI_NOT_FOUND);
  // Reading a directory gives one EFI_FILE_INFO per entry, then nothing.
  std::vector<uint8_t> Buf(512);
  // Too small for any info record. The failed read must not move on to the next entry, because the
  // read after it still expects old.log.
  UINTN Size = 4;
  ASSERT_EQ(Dir->Read(Dir, &Size, Buf.data()), EFI_BUFFER_TOO_SMALL);
  Size = Buf.size();
  ASSERT_EQ(Dir->Read(Dir, &Size, Buf.data()), EFI_SUCCESS);
  auto *Info = reinterpret_cast<EFI_FILE_INFO *>(Buf.data());
  EXPECT_EQ(sim::ToUtf8(Info->FileName), "old.log");
  EXPECT_EQ(Info->FileSize, 3u);
  EXPECT_EQ(Info->Attribute & EFI_FILE_DIRECTORY, 0u);
  Size = Buf.size();
  ASSERT_EQ(Dir->Read(Dir, &Size, Buf.data()), EFI_SUCCESS);
  // The end of a directory is told by success with size 0, not by an error status.
  EXPECT_EQ(Size, 0u);
  Dir->Close(Dir);
  R->Close(R);
}

TEST_F(Files, EntriesWrittenAtSizeMinusOneOverlapTheLastByte) {
  Volume &V = M.AddUsbStick(LogStick());
  LogEntry(V, "A\r\n");
  // The first entry leaves 3 bytes, so this one is written at position 2, over the '\n'. "A\r"
  // followed by "B\r\n" makes 5 bytes.
  LogEntry(V, "B\r\n");
  EXPECT_EQ(*V.ReadFile("\\OrvaneLog\\boot.log"), std::string("A\rB\r\n"));
  EXPECT_EQ(M.OpenFileHandles(), 0u);
}

TEST_F(Files, PositionsPastTheEndAndAtTheEnd) {
  Volume &V = M.AddUsbStick(LogStick());
  V.WriteFile("\\OrvaneLog\\boot.log", "abc");
  EFI_FILE_PROTOCOL *R = Root(V), *F = nullptr;
  ASSERT_EQ(Open(R, u"\\OrvaneLog\\boot.log", kReadWrite, &F), EFI_SUCCESS);
  // All ones is not taken as an offset but means the end of the file, here position 3.
  ASSERT_EQ(F->SetPosition(F, 0xFFFFFFFFFFFFFFFFULL), EFI_SUCCESS);
  UINT64 Pos = 0;
  ASSERT_EQ(F->GetPosition(F, &Pos), EFI_SUCCESS);
  EXPECT_EQ(Pos, 3u);
  // Seeking past the end succeeds and does not change the file. The read below fails there, while
  // the write fills the gap: bytes 3 and 4 become zero, Z lands at 5 and the size becomes 6.
  ASSERT_EQ(F->SetPosition(F, 5), EFI_SUCCESS);
  char Buf[8];
  UINTN N = sizeof Buf;
  EXPECT_EQ(F->Read(F, &N, Buf), EFI_DEVICE_ERROR);  // reading beyond the end
  // The count is both input and output, so it is set again before every transfer.
  N = 1;
  ASSERT_EQ(F->Write(F, &N, const_cast<char *>("Z")), EFI_SUCCESS);
  // The length is given explicitly because the text contains zeros, at which a plain literal would
  // end.
  EXPECT_EQ(*V.ReadFile("\\OrvaneLog\\boot.log"), std::string("abc\0\0Z", 6));
  ASSERT_EQ(F->SetPosition(F, 1), EFI_SUCCESS);
  N = sizeof Buf;
  // Asks for 8 bytes from position 1 of 6. A read that reaches the end still succeeds and reports
  // the 5 bytes it got.
  ASSERT_EQ(F->Read(F, &N, Buf), EFI_SUCCESS);
  EXPECT_EQ(std::string(Buf, N), std::string("bc\0\0Z", 5));
  EXPECT_EQ(FileSize(F), 6u);
  F->Close(F);
  R->Close(R);
}

TEST_F(Files, WriteProtectedStickRefusesWritingOpensAndWrites) {
  VolumeOptions O = LogStick();
  // Preloaded through the options, so the file is there without any write to the protected stick.
  O.Files["\\OrvaneLog\\boot.log"] = "old";
  O.WriteProtected = true;
  Volume &V = M.AddUsbStick(O);
  EFI_FILE_PROTOCOL *R = Root(V), *F = nullptr;
  EXPECT_EQ(Open(R, u"\\OrvaneLog\\boot.log", kReadWrite, &F), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Open(R, u"\\OrvaneLog\\new.log", kCreate, &F), EFI_WRITE_PROTECTED);
  // Reading stays possible. The handle from this open is then used to show that Write refuses by
  // itself, not just the open.
  ASSERT_EQ(Open(R, u"\\OrvaneLog\\boot.log", kRead, &F), EFI_SUCCESS);
  UINTN N = 1;
  EXPECT_EQ(F->Write(F, &N, const_cast<char *>("x")), EFI_WRITE_PROTECTED);
  EXPECT_EQ(*V.ReadFile("\\OrvaneLog\\boot.log"), "old");
  EXPECT_FALSE(V.Exists("\\OrvaneLog\\new.log"));
  F->Close(F);
  R->Close(R);
}

TEST_F(Files, FullVolumeTakesNothingOfAWriteThatDoesNotFit) {
  VolumeOptions O = LogStick();
  O.CapacityBytes = 10;
  Volume &V = M.AddUsbStick(O);
  // Uses 8 of the 10 bytes, which leaves room for 2.
  LogEntry(V, "12345678");
  EFI_FILE_PROTOCOL *R = Root(V), *F = nullptr;
  ASSERT_EQ(Open(R, u"\\OrvaneLog\\boot.log", kReadWrite, &F), EFI_SUCCESS);
  F->SetPosition(F, 8);
  UINTN N = 5;
  EXPECT_EQ(F->Write(F, &N, const_cast<char *>("abcde")), EFI_VOLUME_FULL);
  // A write that does not fit is refused whole: the count comes back as 0, and the 2 bytes that
  // would have fitted are not written.
  EXPECT_EQ(N, 0u);
  EXPECT_EQ(*V.ReadFile("\\OrvaneLog\\boot.log"), "12345678");
  // Two bytes fill the volume to exactly 10, which shows that the limit is inclusive and that the
  // refused write used up no space.
  N = 2;
  EXPECT_EQ(F->Write(F, &N, const_cast<char *>("ab")), EFI_SUCCESS);
  F->Close(F);
  R->Close(R);
}

TEST_F(Files, RemovedStickFailsFurtherOperations) {
  Volume &V = M.AddUsbStick(LogStick());
  // The count includes OpenVolume, so the stick is gone after the two operations marked below.
  V.RemoveAfterOperations(2);
  EFI_FILE_PROTOCOL *R = Root(V), *F = nullptr;                        // operation 1
  ASSERT_EQ(Open(R, u"\\OrvaneLog", kRead, &F), EFI_SUCCESS);           // operation 2
  // F is closed at the end as the handle from operation 2, so this failing open has to leave it
  // unchanged.
  EXPECT_EQ(Open(R, u"\\OrvaneLog", kRead, &F), EFI_MEDIA_CHANGED);
  UINTN Size = 0;
  EXPECT_EQ(R->GetInfo(R, &gEfiFileInfoGuid, &Size, nullptr), EFI_MEDIA_CHANGED);
  EFI_FILE_PROTOCOL *Again = nullptr;
  // Handles opened before the removal report changed media, while a fresh OpenVolume reports that
  // there is none.
  EXPECT_EQ(V.Protocol()->OpenVolume(V.Protocol(), &Again), EFI_NO_MEDIA);
  F->Close(F);
  R->Close(R);
}

TEST_F(Files, GetInfoFailureAndHandleMisuse) {
  Volume &V = M.AddUsbStick(LogStick());
  // The failure applies to one call. The next GetInfo gives the normal answer to a size of 0.
  V.FailGetInfo(EFI_DEVICE_ERROR, 1);
  EFI_FILE_PROTOCOL *R = Root(V);
  UINTN Size = 0;
  EXPECT_EQ(R->GetInfo(R, &gEfiFileInfoGuid, &Size, nullptr), EFI_DEVICE_ERROR);
  EXPECT_EQ(R->GetInfo(R, &gEfiFileInfoGuid, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(M.OpenFileHandles(), 1u);
  R->Close(R);
  // Calls through R after it was closed, so the simulated handle has to stay readable for the
  // misuse to be detected.
  EXPECT_EQ(R->Close(R), EFI_INVALID_PARAMETER);
  // The second Close is the one recorded fault. The injected GetInfo failure does not count as
  // misuse.
  EXPECT_EQ(V.Faults().size(), 1u);
}

TEST_F(Files, OnlySticksCarryAUsbNodeAndHandlesComeInCreationOrder) {
  // A plain volume is added first, so the test can tell the numbering of sticks from that of
  // volumes: the first stick still gets USB port 0.
  M.AddVolume();
  Volume &S0 = M.AddUsbStick();
  // S0 is used again after this call, so adding a volume must not move the ones already there.
  Volume &S1 = M.AddUsbStick();
  auto Text = [&](Volume &V) {
    return sim::DevicePathToText(
        static_cast<EFI_DEVICE_PATH_PROTOCOL *>(M.Handles().Find(V.Handle(), gEfiDevicePathProtocolGuid)));
  };
  EXPECT_EQ(Text(S0), "PciRoot(0x0)/Pci(0x2,0x0)/USB(0x0,0x0)");
  EXPECT_EQ(Text(S1), "PciRoot(0x0)/Pci(0x2,0x0)/USB(0x1,0x0)");
  EXPECT_EQ(Text(*M.Volumes()[0]).find("USB"), std::string::npos);
  auto Handles = M.Handles().HandlesWith(gEfiSimpleFileSystemProtocolGuid);
  ASSERT_EQ(Handles.size(), 3u);
  EXPECT_EQ(Handles[1], S0.Handle());
  EXPECT_EQ(Handles[2], S1.Handle());
}

}  // namespace
