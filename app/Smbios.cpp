// SMBIOS entry point lookup and bounded walks over the structure table.
#include "app/Smbios.h"

#include "app/DebugLog.h"
#include "Guid/SmBios.h"
#include "Library/BaseMemoryLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiBootServicesTableLib.h"

namespace {

// Finds the SMBIOS structure table through the firmware's configuration tables and reads
// structures and strings from it. Smbios_Initialize must fill the context first, since the walks
// take the table's address, length and structure count from there. ScanSmbios then uses
// GetSmBiosTable to record the type 0 structure and step through the processors, and GetString
// copies single strings out. Structure pointers lead into the firmware's table itself and are not
// to be freed, whereas strings are pool copies that the caller frees.
constexpr UINT8 kTypeBiosInformation = 0;
constexpr UINT8 kTypeSystemInformation = 1;
constexpr UINT8 kTypeBaseboard = 2;
constexpr UINT8 kTypeProcessor = 4;
constexpr UINT8 kTypeCache = 7;
constexpr UINT8 kTypeBiosLanguage = 13;
constexpr UINTN kProcessorStatusOffset = 0x18;
constexpr UINT8 kSocketPopulated = 0x40;

// One past the last byte of the table: an address equal to it is already outside.
const UINT8 *TableEnd(const SMBIOS_CONTEXT *Context) {
  return reinterpret_cast<const UINT8 *>(static_cast<UINTN>(Context->TableAddress)) + Context->TableLength;
}

}  // namespace

BOOLEAN Smbios_Initialize(SMBIOS_CONTEXT *Context) {
  BOOLEAN Found = FALSE;
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    EFI_CONFIGURATION_TABLE *Entry = &gST->ConfigurationTable[Index];
    if (!CompareGuid(&Entry->VendorGuid, &gEfiSmbiosTableGuid) || Entry->VendorTable == nullptr) {
      continue;
    }
    // The last matching entry wins; anchor and checksum are not examined.
    const SMBIOS_TABLE_ENTRY_POINT *EntryPoint = static_cast<const SMBIOS_TABLE_ENTRY_POINT *>(Entry->VendorTable);
    Context->TableAddress = EntryPoint->TableAddress;
    Context->StructureCount = EntryPoint->NumberOfSmbiosStructures;
    Context->TableLength = EntryPoint->TableLength;
    Found = TRUE;
  }
  return Found;
}

UINTN GetSmBiosStringSetSize(const UINT8 *Structure, const UINT8 *Limit) {
  const UINT8 *Strings = Structure + Structure[1];
  UINTN Count = 0;
  while (Strings + Count + 1 < Limit) {
    // Two NULs in a row end the set. For "AB", NUL, "C", NUL, NUL the pair starts at offset 4 and
    // the size is 6; a structure without strings has just the pair, size 2.
    if (Strings[Count] == 0 && Strings[Count + 1] == 0) {
      return Count + 2;
    }
    Count++;
  }
  return 0;
}

EFI_STATUS GetSmBiosTable(const SMBIOS_CONTEXT *Context, UINT8 Type, UINTN Index, const UINT8 **Structure) {
  *Structure = nullptr;
  const UINT8 *Limit = TableEnd(Context);
  const UINT8 *Current = reinterpret_cast<const UINT8 *>(static_cast<UINTN>(Context->TableAddress));
  UINTN Matches = 0;
  // The structure count bounds the walk as well as the table end, so bytes after the last counted
  // structure are not taken for another one.
  for (UINTN Number = 0; Number < Context->StructureCount; Number++) {
    // A header that does not fit, a length below the header's own, or a
    // formatted area past the table end: the table is broken; stop here.
    if (Current + sizeof(SMBIOS_STRUCTURE) > Limit || Current[1] < sizeof(SMBIOS_STRUCTURE) ||
        Current + Current[1] > Limit) {
      return EFI_VOLUME_CORRUPTED;
    }
    if (Current[0] == Type) {
      if (Matches == Index) {
        *Structure = Current;
        return EFI_SUCCESS;
      }
      Matches++;
    }
    UINTN StringSetSize = GetSmBiosStringSetSize(Current, Limit);
    if (StringSetSize == 0) {
      return EFI_VOLUME_CORRUPTED;
    }
    // The next header follows the formatted area and its strings: a length of 24 with a 30-byte
    // string set moves on by 54.
    Current += Current[1] + StringSetSize;
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS GetString(const SMBIOS_CONTEXT *Context, const UINT8 *Structure, UINT8 Number, CHAR16 **String) {
  *String = nullptr;
  // Strings are numbered from 1; a field holding 0 refers to no string.
  if (Number == 0) {
    return EFI_LOAD_ERROR;
  }
  const UINT8 *Limit = TableEnd(Context);
  const UINT8 *Current = Structure + Structure[1];
  // An empty string is the end of the set: a number past the last string
  // finds no string rather than reading the next structure.
  for (UINT8 Skip = 1; Skip < Number; Skip++) {
    if (Current >= Limit || *Current == 0) {
      return EFI_NOT_FOUND;
    }
    while (Current < Limit && *Current != 0) {
      Current++;
    }
    // Steps over the NUL. With "AB" and "CD" in the set, number 2 stops at "CD", while number 3
    // lands on the closing NUL and is refused below.
    Current++;
  }
  if (Current >= Limit || *Current == 0) {
    return EFI_NOT_FOUND;
  }
  UINTN Length = 0;
  while (Current + Length < Limit && Current[Length] != 0) {
    Length++;
  }
  // The scan met the table end before a NUL, so the string is unterminated and is not copied.
  if (Current + Length >= Limit) {
    return EFI_NOT_FOUND;
  }
  CHAR16 *Copy = static_cast<CHAR16 *>(AllocateZeroPool((Length + 1) * sizeof(CHAR16)));
  if (Copy == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  for (UINTN Index = 0; Index < Length; Index++) {
    // Each byte is widened to one CHAR16; the extra zeroed element serves as terminator.
    Copy[Index] = Current[Index];
  }
  *String = Copy;
  return EFI_SUCCESS;
}

// Works in place and changes only a to z, by subtracting 32; digits and characters beyond ASCII
// stay as they are.
EFI_STATUS ConvertStrToUpperCaseAscii16(CHAR16 *String) {
  if (String == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (; *String != 0; String++) {
    if (*String >= u'a' && *String <= u'z') {
      *String = static_cast<CHAR16>(*String - (u'a' - u'A'));
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS ScanSmbios(SMBIOS_CONTEXT *Context) {
  const UINT8 *Structure = nullptr;
  EFI_STATUS Status = GetSmBiosTable(Context, kTypeBiosInformation, 0, &Structure);
  // Saved at once, because the next lookup overwrites Structure. A failed lookup has set it to
  // NULL, which callers test for.
  Context->Table0 = Structure;
  DEBUG_LOG(u"DEBUG: ScanSmbios GetSmBiosTable type 0 Status: %d\n", Status);
  Status = GetSmBiosTable(Context, kTypeSystemInformation, 0, &Structure);
  DEBUG_LOG(u"DEBUG: ScanSmbios GetSmBiosTable type 1 Status: %d\n", Status);
  Status = GetSmBiosTable(Context, kTypeBaseboard, 0, &Structure);
  DEBUG_LOG(u"DEBUG: ScanSmbios GetSmBiosTable type 2 Status: %d\n", Status);

  Context->ProcessorIndex = 0;
  for (;;) {
    Status = GetSmBiosTable(Context, kTypeProcessor, Context->ProcessorIndex, &Structure);
    DEBUG_LOG(u"DEBUG: ScanSmbios GetSmBiosTable type 4 Processor: %d  Status: %d\n", Context->ProcessorIndex,
              Status);
    // The order matters: Structure is NULL after an error, and the status byte exists only if the
    // length exceeds 0x18. A status of 0x41 has the populated bit and the loop goes on; 0x01 ends
    // it, leaving ProcessorIndex at the number of populated processors seen before it.
    if (EFI_ERROR(Status) || Structure[1] <= kProcessorStatusOffset ||
        (Structure[kProcessorStatusOffset] & kSocketPopulated) == 0) {
      break;
    }
    Context->ProcessorIndex++;
  }

  GetSmBiosTable(Context, kTypeCache, 0, &Structure);
  GetSmBiosTable(Context, kTypeBiosLanguage, 0, &Structure);
  return EFI_SUCCESS;
}
