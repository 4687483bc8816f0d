// Fuzz target: the SMBIOS 2.x entry point (TableLength, structure count, table address) and the
// structure table, read by the platform identification.
//
// Input: flags (bit 0: debug logging on), TableLength (u16), NumberOfSmbiosStructures (u16), the
// offset of the table address from the published table (u8), then the table bytes. Memory outside
// the entry point and the window [TableAddress, TableAddress + TableLength) is poisoned, so any
// read the entry point does not allow is an AddressSanitizer report. The outcome is compared with
// a reference reading of the same window.
#include <sanitizer/asan_interface.h>

#include <optional>
#include <string>

#include "FuzzSupport.h"
#include "Guid/SmBios.h"
#include "app/DebugLog.h"
#include "app/PlatformId.h"

namespace {

constexpr const char *kTarget = "smbios";

struct Expected {
  bool Success = false;
  bool Zq = false;
  bool Vdi = false;
  bool Z7m = false;
};

// The string Number of the structure at S (formatted length Len) inside [.., End); nullopt when the
// set holds no such string or it is not terminated inside the window.
std::optional<std::string> StringOf(const uint8_t *S, const uint8_t *End, uint8_t Number) {
  if (Number == 0) return std::nullopt;
  const uint8_t *P = S + S[1];
  for (uint8_t I = 1; I < Number; ++I) {
    if (P >= End || *P == 0) return std::nullopt;
    while (P < End && *P != 0) ++P;
    ++P;
  }
  if (P >= End || *P == 0) return std::nullopt;
  const uint8_t *Q = P;
  while (Q < End && *Q != 0) ++Q;
  if (Q >= End) return std::nullopt;
  return std::string(P, Q);
}

// What identification must conclude from the window: the first type 0 structure among the counted
// ones, its BIOS Version string, the series marker and the family.
Expected Reference(const uint8_t *Table, size_t Length, uint16_t Count) {
  Expected E;
  const uint8_t *End = Table + Length;
  const uint8_t *S = Table;
  const uint8_t *Type0 = nullptr;
  for (uint16_t N = 0; N < Count; ++N) {
    if (End - S < 4 || S[1] < 4 || S[1] > End - S) return E;
    if (S[0] == 0) {
      Type0 = S;
      break;
    }
    const uint8_t *P = S + S[1];
    while (P + 1 < End && !(P[0] == 0 && P[1] == 0)) ++P;
    if (P + 1 >= End) return E;
    S = P + 2;
  }
  if (Type0 == nullptr) return E;
  uint8_t VendorNumber = Type0[1] > 4 ? Type0[4] : 0;
  uint8_t VersionNumber = Type0[1] > 5 ? Type0[5] : 0;
  if (!StringOf(Type0, End, VendorNumber)) return E;
  std::optional<std::string> Version = StringOf(Type0, End, VersionNumber);
  if (!Version || Version->size() < 5) return E;
  std::string Marker = Version->substr(3, 2);
  if (Marker != "QJ" && Marker != "ZQ") return E;
  E.Success = true;
  E.Zq = Marker == "ZQ";
  std::string Family = Version->substr(0, 3);
  for (char &C : Family) {
    if (C >= 'a' && C <= 'z') C = static_cast<char>(C - 'a' + 'A');
  }
  E.Vdi = Family == "000";
  E.Z7m = Family == "Z7M";
  return E;
}

std::string Flags(bool Zq, bool Vdi, bool Fw, bool WiFi) {
  return std::string("ZQ=") + (Zq ? "1" : "0") + " VDI=" + (Vdi ? "1" : "0") + " FwUpdate=" + (Fw ? "1" : "0") +
         " DeployWiFi=" + (WiFi ? "1" : "0");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzzsupport::Reader In(Data, Size);
  const uint8_t Options = In.U8();
  const uint16_t TableLength = In.U16();
  const uint16_t Count = In.U16();
  const uint8_t Offset = In.U8();
  std::vector<uint8_t> Table = In.Rest();
  // The window the entry point declares is memory the firmware owns; whatever the input leaves
  // out of it reads as zeros.
  if (Table.size() < size_t(Offset) + TableLength) Table.resize(size_t(Offset) + TableLength, 0);

  OvxZQMachineMode = FALSE;
  OvxVDIMachineMode = FALSE;
  OvxFwUpdateMode = FALSE;
  OvxDeployWiFiMachineMode = FALSE;
  gDebugLogging = (Options & 1) != 0 ? TRUE : FALSE;

  sim::Machine M;
  fuzzsupport::Attach(M);
  M.Smbios().AddBytes(Table, 0);
  sim::SmbiosOverrides O;
  O.NoEndStructure = true;
  O.TableLength = TableLength;
  O.StructureCount = Count;
  M.Smbios().Publish(sim::SmbiosBuilder::V2, O);
  const auto *Published = static_cast<const uint8_t *>(M.Smbios().PublishedTable());
  auto *Base = static_cast<uint8_t *>(const_cast<void *>(M.Smbios().EntryPoint2()));
  const size_t RegionSize = (0x40 + M.Smbios().TableBytes().size() + 4095) / 4096 * 4096;
  // The table address moves by Offset into the published bytes (the checksum is not examined).
  const uint8_t *Window = Published + Offset;
  reinterpret_cast<SMBIOS_TABLE_ENTRY_POINT *>(Base)->TableAddress =
      static_cast<UINT32>(reinterpret_cast<uintptr_t>(Window));
  uint8_t *AfterEntry = Base + sizeof(SMBIOS_TABLE_ENTRY_POINT);
  const uint8_t *WindowEnd = Window + TableLength;
  ASAN_POISON_MEMORY_REGION(AfterEntry, Window - AfterEntry);
  ASAN_POISON_MEMORY_REGION(WindowEnd, Base + RegionSize - WindowEnd);

  fuzzsupport::Addresses Before = fuzzsupport::LiveAllocations(M);
  EFI_STATUS Status = M.Run([] { return Smbios_CheckVendorAndBiosStrings(); });
  ASAN_UNPOISON_MEMORY_REGION(Base, RegionSize);

  fuzzsupport::CheckClean(kTarget, M, Before);
  if (M.Stalled()) fuzzsupport::Broken(kTarget, "identification stalled: " + M.StallReason());
  const bool Ok = !EFI_ERROR(Status);
  Expected E = Reference(Window, TableLength, Count);
  std::string Got = Flags(OvxZQMachineMode, OvxVDIMachineMode, OvxFwUpdateMode, OvxDeployWiFiMachineMode);
  std::string Want = Flags(E.Zq, E.Vdi, E.Z7m, E.Z7m);
  if (!Ok) Want = Flags(false, false, false, false);
  if (Ok != E.Success || Got != Want) {
    fuzzsupport::Broken(kTarget, "status " + std::to_string(Status) + " with " + Got + "; the table says " +
                                     (E.Success ? "success" : "failure") + " with " + Want);
  }
  return 0;
}
