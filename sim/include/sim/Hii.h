// The HII database and HII string protocols: package lists are parsed when they are registered
// (list header, string packages and their blocks, end package) and the strings are answered from
// what was parsed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Uefi.h"
#include "Protocol/HiiDatabase.h"
#include "Protocol/HiiString.h"

namespace sim {

class Machine;

struct HiiStringPackage {
  std::string Language;                           // the ASCII tag of the package header
  EFI_STRING_ID LanguageName = 0;
  UINT32 Length = 0;                              // package length, header included
  UINT32 HdrSize = 0;
  UINT32 StringInfoOffset = 0;
  std::map<EFI_STRING_ID, std::u16string> Strings;
  std::vector<UINT8> BlockTypes;                  // in package order, the end block included
};

struct HiiPackageInfo {
  UINT8 Type;
  UINT32 Length;
};

struct HiiPackageList {
  EFI_GUID Guid{};
  UINT32 Length = 0;                              // PackageLength of the list header
  std::vector<HiiPackageInfo> Packages;           // every package, the end package included
  std::vector<HiiStringPackage> StringPackages;
  std::vector<uint8_t> Bytes;                     // the list as it was registered
};

class HiiDatabase {
 public:
  // Installs both protocols on a handle of their own.
  explicit HiiDatabase(Machine &M);
  ~HiiDatabase();
  HiiDatabase(const HiiDatabase &) = delete;
  HiiDatabase &operator=(const HiiDatabase &) = delete;

  EFI_HII_DATABASE_PROTOCOL *Database() { return &Db_.Protocol; }
  EFI_HII_STRING_PROTOCOL *Strings() { return &Str_.Protocol; }

  // Parses a package list; nullopt with the reason in Error when it is malformed. Accepted
  // string blocks: the UCS-2 forms (with and without font), SKIP1, SKIP2, DUPLICATE, the EXT
  // forms and FONT (skipped), END.
  static std::optional<HiiPackageList> Parse(const uint8_t *Data, size_t Size, std::string *Error);

  // ---- What is registered now and what happened ----
  const HiiPackageList *Find(EFI_HII_HANDLE Handle) const;
  size_t RegisteredLists() const { return Lists_.size(); }
  uint64_t NewPackageListCalls() const { return NewCalls_; }
  uint64_t RemovePackageListCalls() const { return RemoveCalls_; }
  uint64_t GetStringCalls() const { return GetStringCalls_; }
  // Every list NewPackageList was given, in order, whether accepted or not.
  const std::vector<std::vector<uint8_t>> &Offered() const { return Offered_; }
  const std::string &LastParseError() const { return LastError_; }

  // NewPackageList fails with Status (nothing registered).
  void FailNewPackageList(EFI_STATUS Status) { NewFailure_ = Status; }

  // ---- Firmware side ----
  EFI_STATUS NewPackageList(const EFI_HII_PACKAGE_LIST_HEADER *PackageList, EFI_HANDLE DriverHandle,
                            EFI_HII_HANDLE *Handle);
  EFI_STATUS RemovePackageList(EFI_HII_HANDLE Handle);
  EFI_STATUS GetPackageListHandle(EFI_HII_HANDLE Handle, EFI_HANDLE *DriverHandle);
  EFI_STATUS GetString(const CHAR8 *Language, EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId, EFI_STRING String,
                       UINTN *StringSize, EFI_FONT_INFO **StringFontInfo);
  EFI_STATUS GetLanguages(EFI_HII_HANDLE PackageList, CHAR8 *Languages, UINTN *LanguagesSize);

 private:
  struct DatabaseBox {
    EFI_HII_DATABASE_PROTOCOL Protocol;
    HiiDatabase *Owner;
  };
  struct StringBox {
    EFI_HII_STRING_PROTOCOL Protocol;
    HiiDatabase *Owner;
  };
  struct Registered {
    HiiPackageList List;
    EFI_HANDLE DriverHandle;
  };

  Machine &M_;
  DatabaseBox Db_{};
  StringBox Str_{};
  EFI_HANDLE Handle_ = nullptr;
  // Handles are tokens that are never handed out twice, so a stale one never finds a newer list.
  std::map<uintptr_t, Registered> Lists_;
  uintptr_t NextToken_ = 0x4849490000ULL;
  uint64_t NewCalls_ = 0, RemoveCalls_ = 0, GetStringCalls_ = 0;
  std::vector<std::vector<uint8_t>> Offered_;
  std::string LastError_;
  std::optional<EFI_STATUS> NewFailure_;
};

}  // namespace sim
