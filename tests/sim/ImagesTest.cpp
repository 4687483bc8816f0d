// Images: loading from memory and from a volume, load options at start, untrusted images, Exit.
#include <gtest/gtest.h>

#include <cstring>

#include "Protocol/LoadedImage.h"
#include "sim/Sim.h"

namespace {

using sim::DevicePathBuilder;
using sim::ImageMatch;
using sim::Machine;

// Loads images from buffers and from a volume, starts them, and checks the returned status, the
// protocols on the image handle and the machine's lists of loads and starts. The images hold no
// machine code: RegisterImage ties leading bytes such as MZvdi to a lambda, and StartImage runs
// that lambda. A test therefore registers first, then loads, sets options if it needs them, and
// starts. An application's handle is gone once it has returned, so what it saw must be copied out
// while it runs.
struct Images : ::testing::Test {
  Machine M;
  EFI_BOOT_SERVICES *Bs = M.BootServices();
  std::string Vdi = std::string("MZvdilaunch") + std::string(100, '\x01');
  // The end address is inclusive, hence the minus one: the 111 bytes of Vdi at 0x1000 would span
  // 0x1000 to 0x106E. The path holds the address of Vdi's data, so Vdi must not change between
  // this call and the load.
  sim::Bytes MemPath() {
    return DevicePathBuilder()
        .MemMap(EfiLoaderData, reinterpret_cast<uintptr_t>(Vdi.data()),
                reinterpret_cast<uintptr_t>(Vdi.data()) + Vdi.size() - 1)
        .Build();
  }
};

TEST_F(Images, StartedImageSeesTheOptionsTheCallerSet) {
  std::string SeenOptions;
  M.RegisterImage("MZvdi", [&](EFI_HANDLE Image, EFI_SYSTEM_TABLE *St) {
    EFI_LOADED_IMAGE_PROTOCOL *Li = nullptr;
    St->BootServices->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Li));
    SeenOptions = sim::ToUtf8(static_cast<const char16_t *>(Li->LoadOptions));
    // A status other than success shows that StartImage hands on the image's own result.
    return EFI_ABORTED;
  }, "vdi");
  sim::Bytes Path = MemPath();
  EFI_HANDLE Image = nullptr;
  ASSERT_EQ(Bs->LoadImage(FALSE, M.ImageHandle(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data()),
                          Vdi.data(), Vdi.size(), &Image),
            EFI_SUCCESS);
  EFI_LOADED_IMAGE_PROTOCOL *Li = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Li)), EFI_SUCCESS);
  EXPECT_EQ(Li->ParentHandle, M.ImageHandle());
  // The protocol takes a bare pointer, so the text must stay valid while the image runs. The size
  // is in bytes and includes the terminator, here 3 characters of 2 bytes.
  static char16_t Options[] = u"-m";
  Li->LoadOptions = Options;
  Li->LoadOptionsSize = sizeof Options;
  EXPECT_EQ(Bs->StartImage(Image, nullptr, nullptr), EFI_ABORTED);
  EXPECT_EQ(SeenOptions, "-m");
  ASSERT_EQ(M.Images().Starts().size(), 1u);
  EXPECT_EQ(M.Images().Starts()[0].LoadOptions, "-m");
  EXPECT_EQ(M.Images().Starts()[0].Status, EFI_ABORTED);
  ASSERT_EQ(M.Images().Loads().size(), 1u);
  // Only the start of the text is compared, since the addresses after it change from run to run.
  EXPECT_EQ(M.Images().Loads()[0].DevicePathText.rfind("MemoryMapped(0x2,", 0), 0u);
  // An application is gone once it returned.
  EXPECT_EQ(Bs->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Li)),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(M.Images().LoadedAndNotUnloaded(), 0u);
}

TEST_F(Images, UnknownAndUntrustedImages) {
  M.Images().RegisterUntrusted(ImageMatch::Prefix("MZbad"), "bad");
  EFI_HANDLE Image = nullptr;
  char Junk[] = "not an image";
  EXPECT_EQ(Bs->LoadImage(FALSE, M.ImageHandle(), nullptr, Junk, sizeof Junk, &Image), EFI_LOAD_ERROR);
  EXPECT_EQ(Image, nullptr);
  char Bad[] = "MZbad.....";
  ASSERT_EQ(Bs->LoadImage(FALSE, M.ImageHandle(), nullptr, Bad, sizeof Bad, &Image), EFI_SECURITY_VIOLATION);
  ASSERT_NE(Image, nullptr);  // loaded, must still be unloaded by the caller
  EXPECT_EQ(M.Images().LoadedAndNotUnloaded(), 1u);
  EXPECT_EQ(Bs->StartImage(Image, nullptr, nullptr), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Bs->UnloadImage(Image), EFI_SUCCESS);
  EXPECT_EQ(Bs->UnloadImage(Image), EFI_INVALID_PARAMETER);
  EXPECT_EQ(M.Images().LoadedAndNotUnloaded(), 0u);

  // The other refusal the rules allow (AAVMF's): no handle at all.
  M.Images().RegisterUntrusted(ImageMatch::Prefix("MZdenied"), "denied", sim::Refusal::AccessDenied);
  char Denied[] = "MZdenied..";
  Image = nullptr;
  EXPECT_EQ(Bs->LoadImage(FALSE, M.ImageHandle(), nullptr, Denied, sizeof Denied, &Image), EFI_ACCESS_DENIED);
  EXPECT_EQ(Image, nullptr);
  EXPECT_EQ(M.Images().LoadedAndNotUnloaded(), 0u);
  ASSERT_EQ(M.Images().Loads().size(), 3u);
  EXPECT_EQ(M.Images().Loads()[2].Image, nullptr);
  EXPECT_EQ(M.Images().Loads()[2].Name, "denied");
}

TEST_F(Images, BootLoaderLoadsFromAFileOnAVolume) {
  sim::VolumeOptions O;
  O.Files["\\EFI\\BOOT\\BOOTAA64.efi"] = "MZloader";
  sim::Volume &Cd = M.AddVolume(O, DevicePathBuilder().PciRoot(0).Pci(4, 0).CdRom(0, 0, 0x1000).Build());
  int Runs = 0;
  M.RegisterImage("MZloader", [&](EFI_HANDLE, EFI_SYSTEM_TABLE *) { ++Runs; return EFI_SUCCESS; }, "loader");
  auto *VolPath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(M.Handles().Find(Cd.Handle(), gEfiDevicePathProtocolGuid));
  sim::Bytes Vol = sim::DevicePathBytes(VolPath);
  // Cuts off the 4-byte end node, so that the file node can follow the volume's nodes in one path.
  Vol.resize(Vol.size() - 4);
  // The case differs from the name stored on the volume: the lookup ignores case, and the loaded
  // image's FilePath keeps the caller's spelling.
  sim::Bytes Path = DevicePathBuilder().Append(Vol).FilePath(u"\\efi\\boot\\bootaa64.efi").Build();
  EFI_HANDLE Image = nullptr;
  // With no source buffer and size 0 the bytes have to come from the file that the path names.
  ASSERT_EQ(Bs->LoadImage(TRUE, M.ImageHandle(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data()), nullptr,
                          0, &Image),
            EFI_SUCCESS);
  EFI_LOADED_IMAGE_PROTOCOL *Li = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Li)), EFI_SUCCESS);
  EXPECT_EQ(Li->DeviceHandle, Cd.Handle());
  EXPECT_EQ(sim::DevicePathToText(Li->FilePath), "\\efi\\boot\\bootaa64.efi");
  EXPECT_EQ(Bs->StartImage(Image, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Runs, 1);
  sim::Bytes Missing = DevicePathBuilder().Append(Vol).FilePath(u"\\nothing.efi").Build();
  EXPECT_EQ(Bs->LoadImage(TRUE, M.ImageHandle(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Missing.data()),
                          nullptr, 0, &Image),
            EFI_NOT_FOUND);
}

TEST_F(Images, ExitInsideAnImageReturnsFromStartImage) {
  M.RegisterImage("MZvdi", [&](EFI_HANDLE Image, EFI_SYSTEM_TABLE *St) {
    // Exit leaves the lambda for good and its status becomes StartImage's result. The lines after
    // it run only if that breaks; the return also gives the lambda its type.
    St->BootServices->Exit(Image, EFI_TIMEOUT, 0, nullptr);
    ADD_FAILURE() << "Exit returned";
    return EFI_SUCCESS;
  });
  EFI_HANDLE Image = nullptr;
  ASSERT_EQ(Bs->LoadImage(FALSE, M.ImageHandle(), nullptr, Vdi.data(), Vdi.size(), &Image), EFI_SUCCESS);
  EXPECT_EQ(Bs->StartImage(Image, nullptr, nullptr), EFI_TIMEOUT);
}

TEST_F(Images, OwnImageCarriesOptionsAndABootDevicePath) {
  M.SetLoadOptions(u"-v");
  EFI_LOADED_IMAGE_PROTOCOL *Li = nullptr;
  ASSERT_EQ(Bs->OpenProtocol(M.ImageHandle(), &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Li),
                             M.ImageHandle(), nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);
  // Two characters and the terminator, 2 bytes each.
  EXPECT_EQ(Li->LoadOptionsSize, 6u);
  EXPECT_EQ(sim::ToUtf8(static_cast<const char16_t *>(Li->LoadOptions)), "-v");
  EFI_DEVICE_PATH_PROTOCOL *Dp = nullptr;
  ASSERT_EQ(Bs->OpenProtocol(M.ImageHandle(), &gEfiLoadedImageDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Dp),
                             M.ImageHandle(), nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);
  // The search starts at the MAC node because the nodes before it are not what is checked here.
  EXPECT_NE(sim::DevicePathToText(Dp).find("/MAC(525400123456,0x1)/IPv4("), std::string::npos);
  M.Images().SetOwnDevicePath(DevicePathBuilder().PciRoot(0).Pci(1, 0).WiFi("Lab").Build());
  // The path was replaced, so the pointer has to be fetched again.
  ASSERT_EQ(Bs->HandleProtocol(M.ImageHandle(), &gEfiLoadedImageDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Dp)),
            EFI_SUCCESS);
  EXPECT_EQ(sim::DevicePathToText(Dp), "PciRoot(0x0)/Pci(0x1,0x0)/Wi-Fi(Lab)");
  M.Images().RemoveOwnDevicePath();
  // The image handle itself is still valid, so the answer is unsupported and not an invalid
  // parameter.
  EXPECT_EQ(Bs->HandleProtocol(M.ImageHandle(), &gEfiLoadedImageDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Dp)),
            EFI_UNSUPPORTED);
}

}  // namespace
