// The runtime-services table: time, variables and reset of the current machine.
#include <cstring>

#include "Tables.h"
#include "sim/Machine.h"

namespace sim {

namespace {

// Looked up again on each call, since the table's functions receive no context: they serve
// whichever machine is current, not the one whose table was used. A machine must exist.
Machine &M() { return *Machine::Current(); }

EFI_STATUS EFIAPI GetTime(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Caps) { return M().Clock().GetTime(Time, Caps); }
// Services that are not modelled still get a function with the right signature, so a product that
// calls them receives an error status instead of jumping through a null pointer.
EFI_STATUS EFIAPI SetTime(EFI_TIME *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI GetWakeupTime(BOOLEAN *, BOOLEAN *, EFI_TIME *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SetWakeupTime(BOOLEAN, EFI_TIME *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SetVirtualAddressMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI ConvertPointer(UINTN, VOID **) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI GetVariable(CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes, UINTN *Size, VOID *Data) {
  return M().Variables().GetVariable(Name, Guid, Attributes, Size, Data);
}
EFI_STATUS EFIAPI GetNextVariableName(UINTN *Size, CHAR16 *Name, EFI_GUID *Guid) {
  return M().Variables().GetNextVariableName(Size, Name, Guid);
}
EFI_STATUS EFIAPI SetVariable(CHAR16 *Name, EFI_GUID *Guid, UINT32 Attributes, UINTN Size, VOID *Data) {
  return M().Variables().SetVariable(Name, Guid, Attributes, Size, Data);
}
// The count is constant: repeated calls all give 1, and no state is changed.
EFI_STATUS EFIAPI GetNextHighMonotonicCount(UINT32 *High) {
  if (High == nullptr) return EFI_INVALID_PARAMETER;
  *High = 1;
  return EFI_SUCCESS;
}
VOID EFIAPI ResetSystem(EFI_RESET_TYPE Type, EFI_STATUS Status, UINTN DataSize, VOID *Data) {
  // Recorded and returned from, so the test sees what the product does after it.
  M().RecordReset(Type, Status, DataSize, Data);
}
EFI_STATUS EFIAPI UpdateCapsule(EFI_CAPSULE_HEADER **, UINTN, EFI_PHYSICAL_ADDRESS) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI QueryCapsuleCapabilities(EFI_CAPSULE_HEADER **, UINTN, UINT64 *, EFI_RESET_TYPE *) {
  return EFI_UNSUPPORTED;
}
// Fixed figures that do not follow the stored variables: 256 KiB in all, 192 KiB remaining and 32
// KiB for one variable. The attributes are ignored. The pointers are checked together first, so a
// failing call writes none of them.
EFI_STATUS EFIAPI QueryVariableInfo(UINT32, UINT64 *Max, UINT64 *Remaining, UINT64 *MaxVariable) {
  if (Max == nullptr || Remaining == nullptr || MaxVariable == nullptr) return EFI_INVALID_PARAMETER;
  *Max = 0x40000;
  *Remaining = 0x30000;
  *MaxVariable = 0x8000;
  return EFI_SUCCESS;
}

}  // namespace

// Builds the whole table in place. Clearing it first gives padding and unset fields a known value,
// which matters because both the checksum and the machine's later comparison work on raw bytes.
void FillRuntimeServices(EFI_RUNTIME_SERVICES &Rt) {
  std::memset(&Rt, 0, sizeof Rt);
  Rt.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  // Major version above, minor below, the same revision as in the system table.
  Rt.Hdr.Revision = (2U << 16) | 70U;
  Rt.Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  Rt.GetTime = GetTime;
  Rt.SetTime = SetTime;
  Rt.GetWakeupTime = GetWakeupTime;
  Rt.SetWakeupTime = SetWakeupTime;
  Rt.SetVirtualAddressMap = SetVirtualAddressMap;
  Rt.ConvertPointer = ConvertPointer;
  Rt.GetVariable = GetVariable;
  Rt.GetNextVariableName = GetNextVariableName;
  Rt.SetVariable = SetVariable;
  Rt.GetNextHighMonotonicCount = GetNextHighMonotonicCount;
  Rt.ResetSystem = ResetSystem;
  Rt.UpdateCapsule = UpdateCapsule;
  Rt.QueryCapsuleCapabilities = QueryCapsuleCapabilities;
  Rt.QueryVariableInfo = QueryVariableInfo;
  // Must stay last: it covers every pointer set above, and the checksum field itself is still zero
  // from the memset. An entry changed after this needs a new checksum, again with the field zeroed
  // first.
  Rt.Hdr.CRC32 = Crc32(&Rt, sizeof Rt);
}

}  // namespace sim
