// The handle database, the configuration table, device-path text and variables as the product reaches them.
#include <gtest/gtest.h>

#include <cstring>

#include "Guid/GlobalVariable.h"
#include "Protocol/DevicePathToText.h"
#include "Protocol/SimpleFileSystem.h"
#include "sim/Sim.h"

namespace {

using sim::DevicePathBuilder;
using sim::Machine;

// Calls the simulated boot and runtime services through the firmware tables and compares the
// results with the machine's own records. The Db fixture gives each test a new Machine, so
// handles, pool counts and variables do not carry over. The two GUIDs differ in their last byte
// alone, so a lookup has to compare all sixteen to tell them apart. The fixture's two integers
// lend their addresses as interface pointers, which the tests compare but do not read through.
EFI_GUID kTestGuid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
EFI_GUID kOtherGuid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x56}};

// Bs is taken from M's tables, so it has to stay declared after M.
struct Db : ::testing::Test {
  Machine M;
  EFI_BOOT_SERVICES *Bs = M.BootServices();
  int A = 1, B = 2;
};

// The order of installation decides, not the age of the handle: H1 exists first, but H2 gets its
// interface first and so B is found.
TEST_F(Db, LocateProtocolGivesTheEarliestInstalledInterface) {
  EFI_HANDLE H1 = M.NewHandle(), H2 = nullptr;
  // A null handle on input asks for a new one, which is written back to H2.
  ASSERT_EQ(Bs->InstallProtocolInterface(&H2, &kTestGuid, EFI_NATIVE_INTERFACE, &B), EFI_SUCCESS);
  ASSERT_EQ(M.InstallProtocol(H1, kTestGuid, &A), EFI_SUCCESS);  // older handle, later install
  VOID *I = nullptr;
  ASSERT_EQ(Bs->LocateProtocol(&kTestGuid, nullptr, &I), EFI_SUCCESS);
  EXPECT_EQ(I, &B);
  ASSERT_EQ(Bs->UninstallProtocolInterface(H2, &kTestGuid, &B), EFI_SUCCESS);
  ASSERT_EQ(Bs->LocateProtocol(&kTestGuid, nullptr, &I), EFI_SUCCESS);
  EXPECT_EQ(I, &A);
  // H2 lost its only protocol: the handle is gone.
  EXPECT_EQ(Bs->HandleProtocol(H2, &kTestGuid, &I), EFI_INVALID_PARAMETER);
  // Nothing was installed under this GUID, so the search over all handles ends empty.
  EXPECT_EQ(Bs->LocateProtocol(&kOtherGuid, nullptr, &I), EFI_NOT_FOUND);
}

// A fast-booting firmware's unconnected controllers: what is held appears only once a connection
// reaches it, a plain one on its own handle or a recursive one on its controller.
TEST_F(Db, HeldProtocolsAppearOnlyWhenAConnectionReachesThem) {
  struct Case {
    const char *Name;
    bool OnController;  // connect the controller instead of the child
    bool Recursive;
    bool Appears;
  };
  const Case Cases[] = {
      {"the child itself", false, false, true},
      {"its controller, recursively", true, true, true},
      {"its controller alone", true, false, false},
  };
  for (const Case &C : Cases) {
    Machine Local;
    EFI_BOOT_SERVICES *LocalBs = Local.BootServices();
    EFI_HANDLE Controller = nullptr;
    ASSERT_EQ(Local.InstallProtocol(Controller, kOtherGuid, &B), EFI_SUCCESS);
    EFI_HANDLE Child = Local.NewHandle("child");
    ASSERT_EQ(Local.InstallProtocol(Child, kOtherGuid, &B), EFI_SUCCESS);
    Local.Handles().InstallWhenConnected(Child, kTestGuid, &A, Controller);
    VOID *I = nullptr;
    EXPECT_EQ(LocalBs->HandleProtocol(Child, &kTestGuid, &I), EFI_UNSUPPORTED) << C.Name;
    ASSERT_EQ(LocalBs->ConnectController(C.OnController ? Controller : Child, nullptr, nullptr, C.Recursive),
              EFI_SUCCESS);
    EXPECT_EQ(LocalBs->HandleProtocol(Child, &kTestGuid, &I) == EFI_SUCCESS, C.Appears) << C.Name;
    EXPECT_EQ(Local.Handles().HeldProtocols(), C.Appears ? 0u : 1u) << C.Name;
  }
}

TEST_F(Db, OpenProtocolAttributesAndClose) {
  EFI_HANDLE H = nullptr;
  M.InstallProtocol(H, kTestGuid, &A);
  VOID *I = nullptr;
  // The test attribute only asks whether the protocol is there, so no place for the interface is
  // needed.
  EXPECT_EQ(Bs->OpenProtocol(H, &kTestGuid, nullptr, M.ImageHandle(), nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL),
            EFI_SUCCESS);
  EXPECT_EQ(Bs->OpenProtocol(H, &kOtherGuid, &I, M.ImageHandle(), nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_UNSUPPORTED);
  EXPECT_EQ(I, nullptr);
  ASSERT_EQ(Bs->OpenProtocol(H, &kTestGuid, &I, M.ImageHandle(), nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);
  EXPECT_EQ(I, &A);
  // Two opens by the same agent have succeeded by now, one to test and one to get, yet the count
  // is 1.
  EXPECT_EQ(M.Handles().OpenCount(H, kTestGuid), 1u);
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Info = nullptr;
  UINTN Count = 0;
  ASSERT_EQ(Bs->OpenProtocolInformation(H, &kTestGuid, &Info, &Count), EFI_SUCCESS);
  ASSERT_EQ(Count, 1u);
  EXPECT_EQ(Info[0].AgentHandle, M.ImageHandle());
  // The information array is pool memory that belongs to the caller.
  Bs->FreePool(Info);
  EXPECT_EQ(Bs->CloseProtocol(H, &kTestGuid, M.ImageHandle(), nullptr), EFI_SUCCESS);
  // The first close took away the open record, so the second finds none to match.
  EXPECT_EQ(Bs->CloseProtocol(H, &kTestGuid, M.ImageHandle(), nullptr), EFI_NOT_FOUND);
}

TEST_F(Db, InstallMultipleRollsBackWhenOneFails) {
  EFI_HANDLE H = nullptr;
  M.InstallProtocol(H, kOtherGuid, &B);
  // The first pair goes in, then the second fails because H already carries kOtherGuid. The check
  // below shows that the first was taken out again. The closing nullptr ends the argument list.
  EXPECT_EQ(Bs->InstallMultipleProtocolInterfaces(&H, &kTestGuid, &A, &kOtherGuid, &A, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(M.Handles().Find(H, kTestGuid), nullptr);
  EFI_HANDLE New = nullptr;
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&New, &kTestGuid, &A, &kOtherGuid, &B, nullptr), EFI_SUCCESS);
  EFI_GUID **Guids = nullptr;
  UINTN Count = 0;
  ASSERT_EQ(Bs->ProtocolsPerHandle(New, &Guids, &Count), EFI_SUCCESS);
  EXPECT_EQ(Count, 2u);
  Bs->FreePool(Guids);
  // The handle holds B under kOtherGuid, so naming A there fails after the first pair was already
  // removed.
  EXPECT_EQ(Bs->UninstallMultipleProtocolInterfaces(New, &kTestGuid, &A, &kOtherGuid, &A, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(M.Handles().Find(New, kTestGuid), &A);  // put back
  EXPECT_EQ(Bs->UninstallMultipleProtocolInterfaces(New, &kTestGuid, &A, &kOtherGuid, &B, nullptr), EFI_SUCCESS);
}

// Two handles match the start of the path: the bus with two nodes and the stick with three. The
// protocol asked for decides which of them can be chosen.
TEST_F(Db, LocateDevicePathFindsTheLongestPrefixAndSkipsIt) {
  M.AddUsbStick();
  EFI_HANDLE Bus = nullptr;
  M.InstallDevicePath(Bus, DevicePathBuilder().PciRoot(0).Pci(2, 0));
  M.InstallProtocol(Bus, kTestGuid, &A);
  sim::Bytes Path = DevicePathBuilder().PciRoot(0).Pci(2, 0).Usb(0, 0).FilePath(u"\\x.efi").Build();
  // Dp points into Path's bytes and the service moves it forward within them, so Path has to
  // outlive it and there is nothing to free.
  auto *Dp = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data());
  EFI_HANDLE Device = nullptr;
  ASSERT_EQ(Bs->LocateDevicePath(&gEfiSimpleFileSystemProtocolGuid, &Dp, &Device), EFI_SUCCESS);
  EXPECT_EQ(Device, M.Volumes()[0]->Handle());
  EXPECT_EQ(sim::DevicePathToText(Dp), "\\x.efi");
  // The first search left Dp at the file node, so it is set back to the start.
  Dp = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data());
  // Only the bus carries kTestGuid, so just PciRoot and Pci are skipped and the USB node stays in
  // the rest.
  ASSERT_EQ(Bs->LocateDevicePath(&kTestGuid, &Dp, &Device), EFI_SUCCESS);
  EXPECT_EQ(Device, Bus);
  EXPECT_EQ(sim::DevicePathToText(Dp), "USB(0x0,0x0)/\\x.efi");
}

TEST_F(Db, ConfigurationTableFollowsInstallReplaceAndRemove) {
  size_t Base = M.SystemTable()->NumberOfTableEntries;
  ASSERT_EQ(Bs->InstallConfigurationTable(&kTestGuid, &A), EFI_SUCCESS);
  ASSERT_EQ(Bs->InstallConfigurationTable(&kTestGuid, &B), EFI_SUCCESS);
  // The second install under the same GUID replaced the pointer, so two calls added one entry, at
  // index Base.
  ASSERT_EQ(M.SystemTable()->NumberOfTableEntries, Base + 1);
  EXPECT_EQ(M.SystemTable()->ConfigurationTable[Base].VendorTable, &B);
  // A null table removes the entry; a second removal has nothing left to find.
  ASSERT_EQ(Bs->InstallConfigurationTable(&kTestGuid, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Bs->InstallConfigurationTable(&kTestGuid, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(M.SystemTable()->NumberOfTableEntries, Base);
}

TEST_F(Db, DevicePathTextIsPoolMemoryForTheCaller) {
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *ToText = nullptr;
  ASSERT_EQ(Bs->LocateProtocol(&gEfiDevicePathToTextProtocolGuid, nullptr, reinterpret_cast<VOID **>(&ToText)),
            EFI_SUCCESS);
  struct Case {
    sim::Bytes Path;
    const char *Text;
  };
  // A node without a text form of its own shows type and subtype in decimal and its data in hex:
  // 0x55, 0x66 and AB give Path(85,102,AB). The memory type comes first in MemoryMapped, 2 for
  // EfiLoaderData.
  const Case Cases[] = {
      {DevicePathBuilder().PciRoot(0).Pci(2, 0).Usb(1, 0).Build(), "PciRoot(0x0)/Pci(0x2,0x0)/USB(0x1,0x0)"},
      {DevicePathBuilder().Mac("525400123456").Ipv4().Uri("http://h/x.efi").Build(),
       "MAC(525400123456,0x1)/IPv4(0.0.0.0,TCP,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)/Uri(http://h/x.efi)"},
      {DevicePathBuilder().Pci(0, 1).WiFi("Office").Build(), "Pci(0x0,0x1)/Wi-Fi(Office)"},
      {DevicePathBuilder().Raw(0x55, 0x66, {0xAB}).Build(), "Path(85,102,AB)"},
      {DevicePathBuilder().MemMap(EfiLoaderData, 0x1000, 0x1fff).Build(), "MemoryMapped(0x2,0x1000,0x1fff)"},
      {DevicePathBuilder()
           .Raw(MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP,
                {0x00, 0x10, 0, 0, 0, 0, 0, 0, 0xff, 0x1f, 0, 0, 0, 0, 0, 0, 0x30, 0xbd, 0x5a, 0x3d, 0x75, 0x41, 0xce,
                 0x87, 0x6d, 0x64, 0xd2, 0xad, 0xe5, 0x23, 0xc4, 0xbb, 0, 0})
           .FilePath(u"EFI\\BOOT\\BOOTAA64.efi")
           .Build(),
       "VirtualCD(0x1000,0x1fff,0)/EFI\\BOOT\\BOOTAA64.efi"},
  };
  // Taken once before the loop: a text that was not given back in one round would break the count
  // in the next.
  size_t Before = M.Pool().OutstandingAllocations();
  for (const Case &C : Cases) {
    CHAR16 *T = ToText->ConvertDevicePathToText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(C.Path.data()),
                                                FALSE, FALSE);
    ASSERT_NE(T, nullptr);
    EXPECT_EQ(sim::ToUtf8(T), C.Text);
    EXPECT_EQ(M.Pool().OutstandingAllocations(), Before + 1);
    Bs->FreePool(T);
  }
}

TEST_F(Db, VariablesFollowTheBufferSizeProtocol) {
  M.SetVariable(u"PlatformLang", gEfiGlobalVariableGuid, "fr-FR");
  EFI_RUNTIME_SERVICES *Rt = M.RuntimeServices();
  // Too small on purpose. The failed call writes the needed size back, 6 for the five characters
  // of fr-FR and the closing NUL, and the second call passes that value on unchanged.
  UINTN Size = 2;
  char Buf[16] = {};
  UINT32 Attr = 0;
  ASSERT_EQ(Rt->GetVariable(const_cast<CHAR16 *>(u"PlatformLang"), &gEfiGlobalVariableGuid, &Attr, &Size, Buf),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 6u);
  ASSERT_EQ(Rt->GetVariable(const_cast<CHAR16 *>(u"PlatformLang"), &gEfiGlobalVariableGuid, &Attr, &Size, Buf),
            EFI_SUCCESS);
  // The explicit length keeps the NUL in the expected string, so it is compared too.
  EXPECT_EQ(std::string(Buf, Size), std::string("fr-FR\0", 6));
  // Non-volatile 1, boot service access 2 and runtime access 4 add up to 7.
  EXPECT_EQ(Attr, 7u);
  EXPECT_EQ(Rt->GetVariable(const_cast<CHAR16 *>(u"PlatformLang"), &kTestGuid, &Attr, &Size, Buf), EFI_NOT_FOUND);
  M.Variables().FailGet(EFI_DEVICE_ERROR, u"PlatformLang");
  EXPECT_EQ(Rt->GetVariable(const_cast<CHAR16 *>(u"PlatformLang"), &gEfiGlobalVariableGuid, &Attr, &Size, Buf),
            EFI_DEVICE_ERROR);
  M.Variables().ClearFailures();
  // Walk every variable name.
  std::vector<std::string> Names;
  // An empty name starts the walk. Name and Guid then hold the position from one call to the next,
  // so they live outside the loop, while NameSize is overwritten by the call and must be set again
  // each time.
  CHAR16 Name[64] = {0};
  EFI_GUID Guid{};
  for (;;) {
    UINTN NameSize = sizeof Name;
    EFI_STATUS S = Rt->GetNextVariableName(&NameSize, Name, &Guid);
    if (S == EFI_NOT_FOUND) break;
    ASSERT_EQ(S, EFI_SUCCESS);
    Names.push_back(sim::ToUtf8(Name));
  }
  // The test set only PlatformLang; the machine brings PlatformLangCodes itself.
  EXPECT_EQ(Names, (std::vector<std::string>{"PlatformLang", "PlatformLangCodes"}));
  // Writing with size 0 and no attributes deletes the variable.
  ASSERT_EQ(Rt->SetVariable(const_cast<CHAR16 *>(u"PlatformLang"), &gEfiGlobalVariableGuid, 0, 0, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(M.Variables().Find(u"PlatformLang", gEfiGlobalVariableGuid), nullptr);
}

}  // namespace
