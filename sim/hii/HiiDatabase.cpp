// The model's HII database and string protocols over parsed package lists.
#include "sim/Hii.h"

#include <cstring>

#include "Uefi/HiiPackages.h"
#include "sim/Machine.h"
#include "sim/Strings.h"

namespace sim {
namespace {

constexpr size_t kListHeaderSize = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
constexpr size_t kPackageHeaderSize = sizeof(EFI_HII_PACKAGE_HEADER);
// The language tag follows the fixed fields, directly after the 16-bit LanguageName read at offset
// 44, which puts it at offset 46.
constexpr size_t kLanguageOffset = offsetof(EFI_HII_STRING_PACKAGE_HDR, Language);

// Copies instead of casting because the fields may be unaligned: a string after a one-byte block
// type can start at an odd offset. The value is taken in host byte order.
template <class T>
T Read(const uint8_t *P) {
  T V;
  std::memcpy(&V, P, sizeof(V));
  return V;
}

// Reads the blocks of one string package into Package; false with Error when they are malformed.
bool ParseBlocks(const uint8_t *Data, size_t Size, size_t Offset, HiiStringPackage &Package, std::string *Error) {
  // Offset is captured by reference, so the message names the position where reading stopped, not
  // the start of the block.
  auto Fail = [&](const std::string &Why) {
    *Error = "string package " + Package.Language + ": " + Why + " at offset " + std::to_string(Offset);
    return false;
  };
  // Ids count from 1, as 0 is not a valid string id and GetString refuses it. The counter is wider
  // than EFI_STRING_ID so that passing 0xFFFF can be detected instead of wrapping.
  uint32_t Id = 1;
  // Reads UTF-16 units up to a zero unit and leaves Offset behind it. The bytes 48 00 69 00 00 00
  // give "Hi" and move Offset by 6. False means the package ended before the terminator.
  auto ReadString = [&](std::u16string &Out) {
    Out.clear();
    for (;;) {
      if (Offset + 2 > Size) return false;
      char16_t C = Read<char16_t>(Data + Offset);
      Offset += 2;
      if (C == 0) return true;
      Out.push_back(C);
    }
  };
  // Gives Text the next id. Id 0xFFFF is the last that can be stored; a skip block may move the
  // counter beyond it, and only a later string then fails.
  auto Store = [&](std::u16string Text) {
    if (Id > 0xFFFF) return false;
    Package.Strings[static_cast<EFI_STRING_ID>(Id++)] = std::move(Text);
    return true;
  };

  for (;;) {
    if (Offset >= Size) return Fail("blocks run past the package without an end block");
    UINT8 Type = Data[Offset];
    // Noted before the type is examined, so the list also includes the end block and a type that
    // is then refused.
    Package.BlockTypes.push_back(Type);
    // Extended blocks count their length from the type byte, so its position has to be kept.
    size_t BlockStart = Offset;
    Offset++;
    std::u16string Text;
    switch (Type) {
      case EFI_HII_SIBT_END:
        // The end block must be the last byte of the package; even zero padding after it is
        // refused.
        if (Offset != Size) return Fail(std::to_string(Size - Offset) + " bytes after the end block");
        return true;
      case EFI_HII_SIBT_STRING_UCS2_FONT:
        // No bounds check is needed for this step, since ReadString tests the moved offset before
        // it reads.
        Offset++;  // font identifier
        [[fallthrough]];
      case EFI_HII_SIBT_STRING_UCS2:
        if (!ReadString(Text)) return Fail("unterminated string");
        if (!Store(Text)) return Fail("too many strings");
        break;
      case EFI_HII_SIBT_STRINGS_UCS2_FONT:
        Offset++;
        [[fallthrough]];
      // One block holds a 16-bit count and then that many terminated strings, each taking its own
      // id. With Id at 4 and a count of 3, the strings become 4, 5 and 6; a count of 0 stores
      // nothing.
      case EFI_HII_SIBT_STRINGS_UCS2: {
        if (Offset + 2 > Size) return Fail("truncated string count");
        uint16_t Count = Read<uint16_t>(Data + Offset);
        Offset += 2;
        for (uint16_t I = 0; I < Count; I++) {
          if (!ReadString(Text)) return Fail("unterminated string");
          if (!Store(Text)) return Fail("too many strings");
        }
        break;
      }
      // Stores a copy of an earlier string under the next id. The source must already be in the
      // map, so a reference to a later id, or to one passed over by a skip block, is an error.
      case EFI_HII_SIBT_DUPLICATE: {
        if (Offset + 2 > Size) return Fail("truncated duplicate block");
        uint16_t Of = Read<uint16_t>(Data + Offset);
        Offset += 2;
        auto It = Package.Strings.find(Of);
        if (It == Package.Strings.end()) return Fail("duplicate of unknown string " + std::to_string(Of));
        if (!Store(It->second)) return Fail("too many strings");
        break;
      }
      // Skipped ids get no entry. With Id at 3, a skip of 5 makes the next string 8, and GetString
      // answers EFI_NOT_FOUND for 3 to 7.
      case EFI_HII_SIBT_SKIP1:
        if (Offset + 1 > Size) return Fail("truncated skip block");
        Id += Data[Offset];
        Offset += 1;
        break;
      case EFI_HII_SIBT_SKIP2:
        if (Offset + 2 > Size) return Fail("truncated skip block");
        Id += Read<uint16_t>(Data + Offset);
        Offset += 2;
        break;
      // These blocks are stepped over without looking at their content. After the type byte come a
      // second type byte and a length of 1, 2 or 4 bytes, so the length field starts at Offset +
      // 1.
      case EFI_HII_SIBT_EXT1:
      case EFI_HII_SIBT_EXT2:
      case EFI_HII_SIBT_EXT4: {
        size_t Width = Type == EFI_HII_SIBT_EXT1 ? 1 : Type == EFI_HII_SIBT_EXT2 ? 2 : 4;
        if (Offset + 1 + Width > Size) return Fail("truncated extended block");
        uint64_t Length = Width == 1   ? Data[Offset + 1]
                          : Width == 2 ? Read<uint16_t>(Data + Offset + 1)
                                       : Read<uint32_t>(Data + Offset + 1);
        // The length covers the block's own header, which takes 3, 4 or 6 bytes. The lower bound
        // also keeps the loop moving: a length of 0 would set Offset back to the same block
        // forever. An EXT2 block at 60 with length 10 continues at 70.
        if (Length < 2 + Width || BlockStart + Length > Size) return Fail("bad extended block length");
        Offset = BlockStart + static_cast<size_t>(Length);
        break;
      }
      default:
        return Fail("block type " + std::to_string(Type) + " is not understood");
    }
    if (Offset > Size) return Fail("block runs past the package");
  }
}

// Data points at the package header, and every offset in here counts from there. The checks run in
// order, since each one makes the reads after it stay inside the package.
bool ParseStringPackage(const uint8_t *Data, size_t Size, HiiStringPackage &Package, std::string *Error) {
  Package.Length = static_cast<UINT32>(Size);
  // The smallest header is 47 bytes: 46 of fixed fields and at least one for the tag's terminator.
  // Passing this test also covers the fixed-offset reads below.
  if (Size < kLanguageOffset + 1) {
    *Error = "string package of " + std::to_string(Size) + " bytes is shorter than its header";
    return false;
  }
  Package.HdrSize = Read<uint32_t>(Data + 4);
  Package.StringInfoOffset = Read<uint32_t>(Data + 8);
  Package.LanguageName = Read<uint16_t>(Data + 44);
  // HdrSize includes the tag and its terminator, so "en-US" needs at least 46 + 6 = 52.
  if (Package.HdrSize < kLanguageOffset + 1 || Package.HdrSize > Size) {
    *Error = "string package HdrSize " + std::to_string(Package.HdrSize) + " does not fit";
    return false;
  }
  // The string blocks may not overlap the header. An offset equal to Size passes here, but
  // ParseBlocks then reports the missing end block.
  if (Package.StringInfoOffset < Package.HdrSize || Package.StringInfoOffset > Size) {
    *Error = "string package StringInfoOffset " + std::to_string(Package.StringInfoOffset) + " does not fit";
    return false;
  }
  const uint8_t *Tag = Data + kLanguageOffset;
  // Limits the search for the terminator to the header, so a tag cannot run on into the string
  // blocks.
  size_t TagMax = Package.HdrSize - kLanguageOffset;
  const void *Nul = std::memchr(Tag, 0, TagMax);
  if (Nul == nullptr) {
    *Error = "string package language is not terminated inside the header";
    return false;
  }
  Package.Language.assign(reinterpret_cast<const char *>(Tag), static_cast<const uint8_t *>(Nul) - Tag);
  if (Package.Language.empty()) {
    *Error = "string package without a language";
    return false;
  }
  return ParseBlocks(Data, Size, Package.StringInfoOffset, Package, Error);
}

// Callers name Box, while Proto is deduced from the argument. The cast relies on the protocol
// being the first member of the box.
template <class Box, class Proto>
auto OwnerOf(const Proto *This) {
  return This == nullptr ? nullptr : reinterpret_cast<const Box *>(This)->Owner;
}

// Must match the layout of HiiDatabase's own DatabaseBox; the constructor compares the Owner
// offsets at compile time. StrBox is tied to StringBox in the same way.
struct DbBox {
  EFI_HII_DATABASE_PROTOCOL Protocol;
  HiiDatabase *Owner;
};
struct StrBox {
  EFI_HII_STRING_PROTOCOL Protocol;
  HiiDatabase *Owner;
};

EFI_STATUS EFIAPI NewPackThunk(const EFI_HII_DATABASE_PROTOCOL *This, const EFI_HII_PACKAGE_LIST_HEADER *List,
                               EFI_HANDLE Driver, EFI_HII_HANDLE *Handle) {
  HiiDatabase *Owner = OwnerOf<DbBox>(This);
  return Owner == nullptr ? EFI_INVALID_PARAMETER : Owner->NewPackageList(List, Driver, Handle);
}
EFI_STATUS EFIAPI RemovePackThunk(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle) {
  HiiDatabase *Owner = OwnerOf<DbBox>(This);
  return Owner == nullptr ? EFI_INVALID_PARAMETER : Owner->RemovePackageList(Handle);
}
EFI_STATUS EFIAPI GetPackHandleThunk(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle,
                                     EFI_HANDLE *Driver) {
  HiiDatabase *Owner = OwnerOf<DbBox>(This);
  return Owner == nullptr ? EFI_INVALID_PARAMETER : Owner->GetPackageListHandle(Handle, Driver);
}
// The members the product has no use for.
EFI_STATUS EFIAPI UpdatePackThunk(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE,
                                  const EFI_HII_PACKAGE_LIST_HEADER *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ListPacksThunk(const EFI_HII_DATABASE_PROTOCOL *, UINT8, const EFI_GUID *, UINTN *,
                                 EFI_HII_HANDLE *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ExportPacksThunk(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE, UINTN *,
                                   EFI_HII_PACKAGE_LIST_HEADER *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI RegisterNotifyThunk(const EFI_HII_DATABASE_PROTOCOL *, UINT8, const EFI_GUID *,
                                      EFI_HII_DATABASE_NOTIFY, EFI_HII_DATABASE_NOTIFY_TYPE, EFI_HANDLE *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnregisterNotifyThunk(const EFI_HII_DATABASE_PROTOCOL *, EFI_HANDLE) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI FindLayoutsThunk(const EFI_HII_DATABASE_PROTOCOL *, UINT16 *, EFI_GUID *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI GetLayoutThunk(const EFI_HII_DATABASE_PROTOCOL *, const EFI_GUID *, UINT16 *,
                                 EFI_HII_KEYBOARD_LAYOUT *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SetLayoutThunk(const EFI_HII_DATABASE_PROTOCOL *, const EFI_GUID *) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI GetStringThunk(const EFI_HII_STRING_PROTOCOL *This, const CHAR8 *Language, EFI_HII_HANDLE List,
                                 EFI_STRING_ID Id, EFI_STRING String, UINTN *Size, EFI_FONT_INFO **Font) {
  HiiDatabase *Owner = OwnerOf<StrBox>(This);
  return Owner == nullptr ? EFI_INVALID_PARAMETER : Owner->GetString(Language, List, Id, String, Size, Font);
}
EFI_STATUS EFIAPI GetLanguagesThunk(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE List, CHAR8 *Languages,
                                    UINTN *Size) {
  HiiDatabase *Owner = OwnerOf<StrBox>(This);
  return Owner == nullptr ? EFI_INVALID_PARAMETER : Owner->GetLanguages(List, Languages, Size);
}
// Strings come only from registered package lists; they cannot be added or changed through the
// protocol.
EFI_STATUS EFIAPI NewStringThunk(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE, EFI_STRING_ID *, const CHAR8 *,
                                 const CHAR16 *, const EFI_STRING, const EFI_FONT_INFO *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SetStringThunk(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE, EFI_STRING_ID, const CHAR8 *,
                                 const EFI_STRING, const EFI_FONT_INFO *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SecondaryLanguagesThunk(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE, const CHAR8 *, CHAR8 *,
                                          UINTN *) {
  return EFI_UNSUPPORTED;
}

}  // namespace

// Checks a whole package list without touching the database. On failure the result is empty and
// Error, if given, says why; nothing of a partly read list is returned.
std::optional<HiiPackageList> HiiDatabase::Parse(const uint8_t *Data, size_t Size, std::string *Error) {
  std::string Ignored;
  // Lets the helpers write through Error without testing it for null.
  if (Error == nullptr) Error = &Ignored;
  HiiPackageList List;
  // The minimum is 24 bytes: a 20-byte list header and a 4-byte end package.
  if (Data == nullptr || Size < kListHeaderSize + kPackageHeaderSize) {
    *Error = "package list of " + std::to_string(Size) + " bytes cannot hold a header and an end package";
    return std::nullopt;
  }
  std::memcpy(&List.Guid, Data, sizeof(EFI_GUID));
  List.Length = Read<uint32_t>(Data + 16);
  // The stated length must match exactly, so both a truncated list and one with extra bytes are
  // refused.
  if (List.Length != Size) {
    *Error = "PackageLength " + std::to_string(List.Length) + " but the list has " + std::to_string(Size) + " bytes";
    return std::nullopt;
  }
  // The list keeps its own copy of the bytes and does not depend on the caller's buffer
  // afterwards.
  List.Bytes.assign(Data, Data + Size);

  size_t Offset = kListHeaderSize;
  // A tail too short for a package header leaves the loop and is reported as a missing end
  // package.
  while (Offset + kPackageHeaderSize <= Size) {
    auto *Header = reinterpret_cast<const EFI_HII_PACKAGE_HEADER *>(Data + Offset);
    UINT32 Length = HiiPackageLength(Header);
    UINT8 Type = HiiPackageType(Header);
    // A package's length includes its 4-byte header. Without the lower bound, a length of 0 would
    // keep the loop on the same package.
    if (Length < kPackageHeaderSize || Offset + Length > Size) {
      *Error = "package at offset " + std::to_string(Offset) + " has length " + std::to_string(Length) +
               ", which does not fit the list";
      return std::nullopt;
    }
    List.Packages.push_back({Type, Length});
    // Success is possible only here: the end package must be a bare header that finishes exactly
    // at the end of the list.
    if (Type == EFI_HII_PACKAGE_END) {
      if (Length != kPackageHeaderSize || Offset + Length != Size) {
        *Error = "the end package is not the last 4 bytes of the list";
        return std::nullopt;
      }
      return List;
    }
    // Only string packages are read in detail. Other kinds leave just their type and length in
    // Packages, and their content is not checked.
    if (Type == EFI_HII_PACKAGE_STRINGS) {
      HiiStringPackage Package;
      if (!ParseStringPackage(Data + Offset, Length, Package, Error)) return std::nullopt;
      List.StringPackages.push_back(std::move(Package));
    }
    Offset += Length;
  }
  *Error = "the list has no end package";
  return std::nullopt;
}

// Both boxes point back to this object, so it must not move while the protocols are in use.
HiiDatabase::HiiDatabase(Machine &M) : M_(M) {
  Db_.Owner = this;
  Db_.Protocol.NewPackageList = NewPackThunk;
  Db_.Protocol.RemovePackageList = RemovePackThunk;
  Db_.Protocol.UpdatePackageList = UpdatePackThunk;
  Db_.Protocol.ListPackageLists = ListPacksThunk;
  Db_.Protocol.ExportPackageLists = ExportPacksThunk;
  Db_.Protocol.RegisterPackageNotify = RegisterNotifyThunk;
  Db_.Protocol.UnregisterPackageNotify = UnregisterNotifyThunk;
  Db_.Protocol.FindKeyboardLayouts = FindLayoutsThunk;
  Db_.Protocol.GetKeyboardLayout = GetLayoutThunk;
  Db_.Protocol.SetKeyboardLayout = SetLayoutThunk;
  Db_.Protocol.GetPackageListHandle = GetPackHandleThunk;
  Str_.Owner = this;
  Str_.Protocol.NewString = NewStringThunk;
  Str_.Protocol.GetString = GetStringThunk;
  Str_.Protocol.SetString = SetStringThunk;
  Str_.Protocol.GetLanguages = GetLanguagesThunk;
  Str_.Protocol.GetSecondaryLanguages = SecondaryLanguagesThunk;
  // The thunks reach the owner through DbBox and StrBox, so a change to the header's boxes that
  // shifts Owner must stop the build rather than yield a wrong pointer.
  static_assert(offsetof(DatabaseBox, Owner) == offsetof(DbBox, Owner), "database box layout");
  static_assert(offsetof(StringBox, Owner) == offsetof(StrBox, Owner), "string box layout");

  // Both protocols sit on one handle, so either can be reached from the other's handle.
  Handle_ = M_.NewHandle("hii-database");
  M_.InstallProtocol(Handle_, gEfiHiiDatabaseProtocolGuid, &Db_.Protocol);
  M_.InstallProtocol(Handle_, gEfiHiiStringProtocolGuid, &Str_.Protocol);
}

HiiDatabase::~HiiDatabase() = default;

// The handle is only a lookup key and is never dereferenced, so a stale or invented one just gives
// null. The returned pointer is valid until that list is removed.
const HiiPackageList *HiiDatabase::Find(EFI_HII_HANDLE Handle) const {
  auto It = Lists_.find(reinterpret_cast<uintptr_t>(Handle));
  return It == Lists_.end() ? nullptr : &It->second.List;
}

EFI_STATUS HiiDatabase::NewPackageList(const EFI_HII_PACKAGE_LIST_HEADER *PackageList, EFI_HANDLE DriverHandle,
                                       EFI_HII_HANDLE *Handle) {
  NewCalls_++;
  if (PackageList == nullptr || Handle == nullptr) return EFI_INVALID_PARAMETER;
  const auto *Data = reinterpret_cast<const uint8_t *>(PackageList);
  size_t Size = PackageList->PackageLength;
  // The bytes are kept before the failure hook and the parser run, so refused lists can be
  // inspected too. The caller's buffer must really hold this many bytes. A stated length of 7
  // still copies 20, the size of the header.
  Offered_.emplace_back(Data, Data + (Size < kListHeaderSize ? kListHeaderSize : Size));
  if (NewFailure_) return *NewFailure_;

  std::string Error;
  // A length below the header size is raised to 20, which is under Parse's minimum of 24, so such
  // a list is always refused.
  auto Parsed = Parse(Data, Size < kListHeaderSize ? kListHeaderSize : Size, &Error);
  if (!Parsed) {
    LastError_ = Error;
    M_.RecordFault("hii", "NewPackageList: " + Error);
    return EFI_INVALID_PARAMETER;
  }
  // A second list with a registered GUID is refused until the first is removed. Unlike a malformed
  // list, this records no fault and leaves LastError_ alone.
  for (const auto &Entry : Lists_) {
    if (SameGuid(Entry.second.List.Guid, Parsed->Guid)) return EFI_INVALID_PARAMETER;
  }
  // Handles are numbers spaced 0x10 apart. The counter does not go back when a list is removed, so
  // an old handle does not come to mean a newer list.
  uintptr_t Token = NextToken_;
  NextToken_ += 0x10;
  Lists_.emplace(Token, Registered{std::move(*Parsed), DriverHandle});
  *Handle = reinterpret_cast<EFI_HII_HANDLE>(Token);
  return EFI_SUCCESS;
}

// Removing the same handle twice gives EFI_NOT_FOUND the second time. Pointers obtained from Find
// for this list are invalid afterwards.
EFI_STATUS HiiDatabase::RemovePackageList(EFI_HII_HANDLE Handle) {
  RemoveCalls_++;
  auto It = Lists_.find(reinterpret_cast<uintptr_t>(Handle));
  if (It == Lists_.end()) return EFI_NOT_FOUND;
  Lists_.erase(It);
  return EFI_SUCCESS;
}

EFI_STATUS HiiDatabase::GetPackageListHandle(EFI_HII_HANDLE Handle, EFI_HANDLE *DriverHandle) {
  if (DriverHandle == nullptr) return EFI_INVALID_PARAMETER;
  auto It = Lists_.find(reinterpret_cast<uintptr_t>(Handle));
  // An unknown handle is an invalid parameter here, while RemovePackageList and GetString answer
  // EFI_NOT_FOUND for it.
  if (It == Lists_.end()) return EFI_INVALID_PARAMETER;
  *DriverHandle = It->second.DriverHandle;
  return EFI_SUCCESS;
}

// Callers may ask for the size first with a null String and a size of 0, then call again with a
// buffer of the size reported.
EFI_STATUS HiiDatabase::GetString(const CHAR8 *Language, EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId,
                                  EFI_STRING String, UINTN *StringSize, EFI_FONT_INFO **StringFontInfo) {
  GetStringCalls_++;
  if (Language == nullptr || StringSize == nullptr || StringId == 0) return EFI_INVALID_PARAMETER;
  if (String == nullptr && *StringSize != 0) return EFI_INVALID_PARAMETER;
  const HiiPackageList *List = Find(PackageList);
  if (List == nullptr) return EFI_NOT_FOUND;

  const HiiStringPackage *Package = nullptr;
  for (const auto &P : List->StringPackages) {
    // Tags must match exactly, including case: "en" does not find "en-US". Only the first package
    // of a language is searched, even if a later one holds the id.
    if (P.Language == Language) {
      Package = &P;
      break;
    }
  }
  if (Package == nullptr) return EFI_INVALID_LANGUAGE;
  auto It = Package->Strings.find(StringId);
  if (It == Package->Strings.end()) return EFI_NOT_FOUND;

  // Sizes are in bytes and include the terminator, so "Hi" needs 6.
  UINTN Needed = (It->second.size() + 1) * sizeof(char16_t);
  // A null String arrives here with size 0, and Needed is at least 2, so this return also keeps
  // null away from the copy below.
  if (*StringSize < Needed) {
    *StringSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(String, It->second.c_str(), Needed);
  *StringSize = Needed;
  // No font information is kept, so a caller that asks for it gets null.
  if (StringFontInfo != nullptr) *StringFontInfo = nullptr;
  return EFI_SUCCESS;
}

// Builds the list in package order, separated by semicolons. "en-US" and "de" give "en-US;de",
// which needs 9 bytes with the terminator. A list without string packages gives an empty text of 1
// byte.
EFI_STATUS HiiDatabase::GetLanguages(EFI_HII_HANDLE PackageList, CHAR8 *Languages, UINTN *LanguagesSize) {
  if (LanguagesSize == nullptr) return EFI_INVALID_PARAMETER;
  if (Languages == nullptr && *LanguagesSize != 0) return EFI_INVALID_PARAMETER;
  const HiiPackageList *List = Find(PackageList);
  if (List == nullptr) return EFI_NOT_FOUND;

  std::string Text;
  std::vector<std::string> Seen;
  for (const auto &P : List->StringPackages) {
    bool Known = false;
    // Several packages may share a language, which is then named once, at its first position.
    for (const auto &S : Seen) Known = Known || S == P.Language;
    if (Known) continue;
    Seen.push_back(P.Language);
    if (!Text.empty()) Text += ';';
    Text += P.Language;
  }
  UINTN Needed = Text.size() + 1;
  // Needed is at least 1, so the size query with null Languages and size 0 ends here and never
  // reaches the copy.
  if (*LanguagesSize < Needed) {
    *LanguagesSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Languages, Text.c_str(), Needed);
  *LanguagesSize = Needed;
  return EFI_SUCCESS;
}

}  // namespace sim
