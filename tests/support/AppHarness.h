// Scenario vocabulary for host tests of the whole application: a machine as
// the product expects to find it, and readers for what a technician sees.
#pragma once

#include <string>

#include "sim/GraphicsOutput.h"
#include "sim/Hii.h"
#include "sim/Sim.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Library/UefiRuntimeServicesTableLib.h"
#include "Protocol/LastBootSource.h"

namespace testsupport {

// Points the product's table globals at M, for tests that call product
// functions directly instead of starting the image.
inline void Attach(sim::Machine &M) {
  gImageHandle = M.ImageHandle();
  gST = M.SystemTable();
  gBS = gST->BootServices;
  gRT = gST->RuntimeServices;
}

// What the menu needs of a machine: text mode 5 (and 170x40), a graphics
// output with a mode 5, and the HII database the strings are registered in.
inline void PrepareMenuMachine(sim::Machine &M) {
  M.Console().SetModes(sim::Console::ModesWithMode5());
  M.Make<sim::GraphicsOutput>(M);
  M.Make<sim::HiiDatabase>(M);
}

inline sim::Volume &AddLogStick(sim::Machine &M) {
  sim::VolumeOptions Options;
  Options.Folders = {"\\OrvaneLog"};
  return M.AddUsbStick(Options);
}

inline std::string LogOf(const sim::Volume &Stick) {
  auto Bytes = Stick.ReadFile("\\OrvaneLog\\boot.log");
  return Bytes ? *Bytes : std::string();
}

inline void PublishBiosVersion(sim::Machine &M, const std::string &BiosVersion,
                               sim::SmbiosBuilder::EntryPoints Which = sim::SmbiosBuilder::V2) {
  M.Smbios().AddType0("Orvane", BiosVersion).AddType1("Orvane", "Ravuvar").AddType4(true);
  M.Smbios().Publish(Which);
}

// The platform's last-boot-source protocol with fixed answers.
struct LastBootSource {
  static inline UINT8 Bytes[2] = {0, 0};
  static inline EFI_STATUS Status = EFI_SUCCESS;
  static EFI_STATUS EFIAPI Get(UINT8 *Result) {
    if (!EFI_ERROR(Status)) {
      Result[0] = Bytes[0];
      Result[1] = Bytes[1];
    }
    return Status;
  }
  LAST_BOOT_SOURCE_PROTOCOL Protocol{&Get};
};

inline void InstallLastBootSource(sim::Machine &M, UINT8 First, UINT8 Second, EFI_STATUS Status = EFI_SUCCESS) {
  LastBootSource::Bytes[0] = First;
  LastBootSource::Bytes[1] = Second;
  LastBootSource::Status = Status;
  auto &Instance = M.Make<LastBootSource>();
  EFI_HANDLE Handle = nullptr;
  M.InstallProtocol(Handle, gLastBootSourceProtocolGuid, &Instance.Protocol);
}

// What a CR LF console shows, with the line ends of the transcript kept.
inline bool TranscriptHas(sim::Machine &M, const std::string &Text) {
  return M.Console().Transcript().find(Text) != std::string::npos;
}

}  // namespace testsupport
