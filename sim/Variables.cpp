// Runtime variables: GetVariable, SetVariable, GetNextVariableName over an in-memory store.
#include "sim/Variables.h"

#include <algorithm>
#include <cstring>

#include "sim/Strings.h"

namespace sim {

// Keeps variables in a vector, each identified by its exact name and GUID, and serves both direct
// host calls and the firmware-style calls from it. The firmware calls check their arguments, then
// consult an optional injected failure, then touch the store; GetNextVariableName has no such
// hook. Vector order is the enumeration order, so erasing an entry moves the later ones forward.
// SaveState takes a copy of contents, hooks and counters that RestoreState and DescribeChanges
// compare with later.
std::vector<Variable>::iterator VariableStore::Locate(const std::u16string &Name, const EFI_GUID &Guid) {
  for (auto It = Vars_.begin(); It != Vars_.end(); ++It) {
    if (It->Name == Name && SameGuid(It->Guid, Guid)) return It;
  }
  return Vars_.end();
}

void VariableStore::Set(const std::u16string &Name, const EFI_GUID &Guid, const std::string &AsciiValue,
                        UINT32 Attributes) {
  std::vector<uint8_t> Data(AsciiValue.begin(), AsciiValue.end());
  // The terminator is part of the stored value, so "ab" is kept as 3 bytes.
  Data.push_back(0);
  SetBytes(Name, Guid, Data, Attributes);
}

void VariableStore::SetBytes(const std::u16string &Name, const EFI_GUID &Guid, const std::vector<uint8_t> &Data,
                             UINT32 Attributes) {
  auto It = Locate(Name, Guid);
  if (It != Vars_.end()) {
    // An existing entry is changed in place, which keeps its position in the enumeration.
    It->Attributes = Attributes;
    It->Data = Data;
  } else {
    Vars_.push_back(Variable{Name, Guid, Attributes, Data});
  }
}

void VariableStore::Remove(const std::u16string &Name, const EFI_GUID &Guid) {
  auto It = Locate(Name, Guid);
  if (It != Vars_.end()) Vars_.erase(It);
}

const Variable *VariableStore::Find(const std::u16string &Name, const EFI_GUID &Guid) const {
  for (const auto &V : Vars_) {
    if (V.Name == Name && SameGuid(V.Guid, Guid)) return &V;
  }
  return nullptr;
}

// There is one hook for reads and one for writes, and setting it again replaces the earlier one.
// An empty Name makes it apply to every variable.
void VariableStore::FailGet(EFI_STATUS Status, const std::u16string &Name) { GetFailure_ = {{Status, Name}}; }
void VariableStore::FailSet(EFI_STATUS Status, const std::u16string &Name) { SetFailure_ = {{Status, Name}}; }
void VariableStore::ClearFailures() {
  GetFailure_.reset();
  SetFailure_.reset();
}

EFI_STATUS VariableStore::GetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize,
                                      VOID *Data) {
  // Calls are counted before any check, so rejected ones count too.
  ++GetCalls_;
  if (Name == nullptr || Guid == nullptr || DataSize == nullptr) return EFI_INVALID_PARAMETER;
  std::u16string N(Name);
  // The hook comes before the lookup, so its status is returned even for a variable that does not
  // exist.
  if (GetFailure_ && (GetFailure_->second.empty() || GetFailure_->second == N)) return GetFailure_->first;
  const Variable *V = Find(N, *Guid);
  if (V == nullptr) return EFI_NOT_FOUND;
  // A caller can pass size 0 to learn the needed size; the attributes are delivered on this path
  // as well, and Data is not touched.
  if (*DataSize < V->Data.size()) {
    *DataSize = V->Data.size();
    if (Attributes != nullptr) *Attributes = V->Attributes;
    return EFI_BUFFER_TOO_SMALL;
  }
  // A null buffer is accepted only for an empty value, since there is nothing to copy then.
  if (Data == nullptr && !V->Data.empty()) return EFI_INVALID_PARAMETER;
  if (!V->Data.empty()) std::memcpy(Data, V->Data.data(), V->Data.size());
  *DataSize = V->Data.size();
  if (Attributes != nullptr) *Attributes = V->Attributes;
  return EFI_SUCCESS;
}

EFI_STATUS VariableStore::SetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize,
                                      const VOID *Data) {
  ++SetCalls_;
  if (Name == nullptr || Name[0] == 0 || Guid == nullptr) return EFI_INVALID_PARAMETER;
  std::u16string N(Name);
  if (SetFailure_ && (SetFailure_->second.empty() || SetFailure_->second == N)) return SetFailure_->first;
  // A size of 0, or attributes with neither access bit, means deletion. Deleting a variable that
  // is not there reports EFI_NOT_FOUND, and Data may be null because it is not read.
  if (DataSize == 0 || (Attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) == 0) {
    auto It = Locate(N, *Guid);
    if (It == Vars_.end()) return EFI_NOT_FOUND;
    Vars_.erase(It);
    return EFI_SUCCESS;
  }
  if (Data == nullptr) return EFI_INVALID_PARAMETER;
  const auto *P = static_cast<const uint8_t *>(Data);
  // The new value and attributes replace the old ones completely.
  SetBytes(N, *Guid, std::vector<uint8_t>(P, P + DataSize), Attributes);
  return EFI_SUCCESS;
}

EFI_STATUS VariableStore::GetNextVariableName(UINTN *NameSize, CHAR16 *Name, EFI_GUID *Guid) {
  if (NameSize == nullptr || Name == nullptr || Guid == nullptr) return EFI_INVALID_PARAMETER;
  size_t Index = 0;
  // An empty name starts the enumeration at the first entry; otherwise the search goes on after
  // the entry that Name and Guid identify.
  if (Name[0] != 0) {
    size_t Len = Utf16Length(Name, *NameSize / sizeof(CHAR16));
    if (Len == *NameSize / sizeof(CHAR16)) return EFI_INVALID_PARAMETER;  // not terminated within NameSize
    auto It = Locate(std::u16string(Name, Len), *Guid);
    // If the previous variable was deleted between two calls, its place is unknown and the
    // enumeration has to start again.
    if (It == Vars_.end()) return EFI_INVALID_PARAMETER;
    Index = static_cast<size_t>(It - Vars_.begin()) + 1;
  }
  if (Index >= Vars_.size()) return EFI_NOT_FOUND;
  const Variable &V = Vars_[Index];
  // The size is in bytes and includes the terminator: a name of 4 characters needs 10.
  UINTN Needed = (V.Name.size() + 1) * sizeof(CHAR16);
  // Name and Guid stay as they were, so the caller can repeat the call with a larger buffer and
  // get the same entry.
  if (*NameSize < Needed) {
    *NameSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Name, V.Name.c_str(), Needed);
  *Guid = V.Guid;
  *NameSize = Needed;
  return EFI_SUCCESS;
}

namespace {

// Order matters: the same variables at other positions count as a difference, because enumeration
// would return them differently.
bool SameVariables(const std::vector<Variable> &A, const std::vector<Variable> &B) {
  return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](const Variable &X, const Variable &Y) {
           return X.Name == Y.Name && SameGuid(X.Guid, Y.Guid) && X.Attributes == Y.Attributes && X.Data == Y.Data;
         });
}

}  // namespace

void VariableStore::SaveState() { Saved_ = SavedState{Vars_, GetFailure_, SetFailure_, GetCalls_, SetCalls_}; }

void VariableStore::RestoreState() {
  // Without an earlier SaveState nothing is changed. The saved copy is kept, so one save can serve
  // several restores.
  if (!Saved_) return;
  if (!SameVariables(Vars_, Saved_->Vars)) Vars_ = Saved_->Vars;  // copied only when a run changed them
  GetFailure_ = Saved_->GetFailure;
  SetFailure_ = Saved_->SetFailure;
  GetCalls_ = Saved_->GetCalls;
  SetCalls_ = Saved_->SetCalls;
}

void VariableStore::DescribeChanges(std::vector<std::string> &Out) const {
  if (!Saved_) return;
  // Counters are compared too, so even a read that changed nothing is reported until RestoreState
  // has run.
  if (!SameVariables(Vars_, Saved_->Vars) || GetFailure_ != Saved_->GetFailure || SetFailure_ != Saved_->SetFailure ||
      GetCalls_ != Saved_->GetCalls || SetCalls_ != Saved_->SetCalls) {
    Out.push_back("variables: contents, counters or failure hooks not back");
  }
}

}  // namespace sim
