// Runtime variables: GetVariable, SetVariable, GetNextVariableName over an in-memory store.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Uefi.h"

namespace sim {

struct Variable {
  std::u16string Name;
  EFI_GUID Guid;
  UINT32 Attributes;
  std::vector<uint8_t> Data;
};

class VariableStore {
 public:
  VariableStore() = default;

  // Model API. The text form stores the ASCII bytes and a terminating NUL, as firmware keeps
  // "PlatformLang" and its friends.
  void Set(const std::u16string &Name, const EFI_GUID &Guid, const std::string &AsciiValue,
           UINT32 Attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                               EFI_VARIABLE_RUNTIME_ACCESS);
  void SetBytes(const std::u16string &Name, const EFI_GUID &Guid, const std::vector<uint8_t> &Data,
                UINT32 Attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                    EFI_VARIABLE_RUNTIME_ACCESS);
  void Remove(const std::u16string &Name, const EFI_GUID &Guid);
  const Variable *Find(const std::u16string &Name, const EFI_GUID &Guid) const;

  // Failure hooks: GetVariable / SetVariable of Name (any name when empty) return Status.
  void FailGet(EFI_STATUS Status, const std::u16string &Name = u"");
  void FailSet(EFI_STATUS Status, const std::u16string &Name = u"");
  void ClearFailures();
  uint64_t GetCalls() const { return GetCalls_; }
  uint64_t SetCalls() const { return SetCalls_; }

  EFI_STATUS GetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize,
                         VOID *Data);
  EFI_STATUS SetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize,
                         const VOID *Data);
  EFI_STATUS GetNextVariableName(UINTN *NameSize, CHAR16 *Name, EFI_GUID *Guid);

  // Machine reuse (Machine::SaveState): the variables and counters now are what the store comes
  // back to; RestoreState puts back what a run wrote or removed, and clears failure hooks.
  void SaveState();
  void RestoreState();
  void DescribeChanges(std::vector<std::string> &Out) const;

 private:
  std::vector<Variable>::iterator Locate(const std::u16string &Name, const EFI_GUID &Guid);
  std::vector<Variable> Vars_;  // creation order: GetNextVariableName walks it
  std::optional<std::pair<EFI_STATUS, std::u16string>> GetFailure_, SetFailure_;
  uint64_t GetCalls_ = 0, SetCalls_ = 0;

  struct SavedState {
    std::vector<Variable> Vars;
    std::optional<std::pair<EFI_STATUS, std::u16string>> GetFailure, SetFailure;
    uint64_t GetCalls, SetCalls;
  };
  std::optional<SavedState> Saved_;
};

}  // namespace sim
