// Publishes an SMBIOS 2.x entry point below 4 GiB for the structures of the firmware's 3.0 table,
// with the scenario's Vendor and BIOS Version in type 0 (this firmware publishes 3.0 only).
#include "Launcher.h"
#include "Guid/SmBios.h"

namespace {

// Copies the firmware's SMBIOS structures into a new block below 4 GiB and publishes that block
// under the 2.x table GUID. PublishSmbios first handles the two modes that need no copy, then
// walks the 3.0 table with StructureSize. The first type 0 structure goes through WriteType0,
// which rebuilds its string set; the others are copied byte for byte. The entry point is filled in
// after the walk because it records the totals gathered there, and its checksums come last.
constexpr UINT8 kEndOfTable = 127;
constexpr UINTN kMaxStrings = 32;

struct StringSet {
  const CHAR8 *Text[kMaxStrings];
  UINTN Length[kMaxStrings];
  UINTN Count;
};

// Size of the structure at Offset (formatted area and string set), or 0 when it runs past Limit.
UINTN StructureSize(const UINT8 *Table, UINTN Offset, UINTN Limit) {
  if (Offset + sizeof(SMBIOS_STRUCTURE) > Limit) {
    return 0;
  }
  UINTN Formatted = Table[Offset + 1];
  // A length smaller than the header is malformed; returning 0 ends the caller's walk here.
  if (Formatted < sizeof(SMBIOS_STRUCTURE)) {
    return 0;
  }
  // Two zero bytes in a row close a structure. With a 4-byte formatted area at offset 0 followed
  // by "AB", 0, 0, the pair is found at J = 6 and the size is 8.
  for (UINTN J = Offset + Formatted; J + 1 < Limit; J++) {
    if (Table[J] == 0 && Table[J + 1] == 0) {
      return J + 2 - Offset;
    }
  }
  return 0;
}

void ReadStrings(const UINT8 *Structure, UINTN Size, StringSet *Set) {
  Set->Count = 0;
  UINTN Formatted = Structure[1];
  UINTN J = Formatted;
  // An empty string ends the set, so a structure without strings leaves Count at 0.
  while (J < Size && Structure[J] != 0 && Set->Count < kMaxStrings) {
    const CHAR8 *Text = reinterpret_cast<const CHAR8 *>(&Structure[J]);
    UINTN Length = AsciiLength(Text);
    Set->Text[Set->Count] = Text;
    Set->Length[Set->Count] = Length;
    Set->Count++;
    J += Length + 1;
  }
}

// Points string field Field of the formatted area at Value (or at no string).
void SetString(UINT8 *Formatted, UINTN Field, BOOLEAN Absent, const CHAR8 *Value, StringSet *Set) {
  if (Absent) {
    // The old text stays in the set, so the string numbers held by other fields remain right.
    Formatted[Field] = 0;
    return;
  }
  UINTN Number = Formatted[Field];
  // A field without a valid string gets a new one at the end, which shifts no existing number:
  // with two strings in the set and a field of 0, the field becomes 3 and Value goes to Text[2]. A
  // valid number is kept and only its text changes.
  if (Number == 0 || Number > Set->Count) {
    if (Set->Count == kMaxStrings) {
      return;
    }
    Number = ++Set->Count;
    Formatted[Field] = static_cast<UINT8>(Number);
  }
  Set->Text[Number - 1] = Value;
  Set->Length[Number - 1] = AsciiLength(Value);
}

// Writes type 0 with the scenario's strings; returns the bytes written.
UINTN WriteType0(const UINT8 *Original, UINTN Size, const LAUNCHER_OPTIONS *Options, UINT8 *Out) {
  UINTN Formatted = Original[1];
  StringSet Set{};
  ReadStrings(Original, Size, &Set);
  CopyBytes(Out, Original, Formatted);
  // The string numbers changed here sit at offsets 4 and 5, so the formatted area must reach past
  // offset 5.
  if (Formatted > 5) {
    if (Options->HasVendor) {
      SetString(Out, 4, Options->VendorAbsent, Options->Vendor, &Set);
    }
    if (Options->HasBios) {
      SetString(Out, 5, Options->BiosAbsent, Options->Bios, &Set);
    }
  }
  UINTN N = Formatted;
  for (UINTN I = 0; I < Set.Count; I++) {
    CopyBytes(&Out[N], Set.Text[I], Set.Length[I]);
    N += Set.Length[I];
    Out[N++] = 0;
  }
  // Without strings the set is still two zero bytes, one written here and one below.
  if (Set.Count == 0) {
    Out[N++] = 0;
  }
  Out[N++] = 0;
  return N;
}

// Returns the byte that brings the sum to 0 modulo 256: bytes adding up to 0x30 give 0xD0. The
// checksum field itself must be 0 during the call.
UINT8 Checksum(const UINT8 *Bytes, UINTN Length) {
  UINT8 Sum = 0;
  for (UINTN I = 0; I < Length; I++) {
    Sum = static_cast<UINT8>(Sum + Bytes[I]);
  }
  return static_cast<UINT8>(0 - Sum);
}

const SMBIOS_TABLE_3_0_ENTRY_POINT *FindEntryPoint3(void) {
  for (UINTN I = 0; I < gST->NumberOfTableEntries; I++) {
    if (GuidEqual(&gST->ConfigurationTable[I].VendorGuid, &gEfiSmbios3TableGuid)) {
      return static_cast<const SMBIOS_TABLE_3_0_ENTRY_POINT *>(gST->ConfigurationTable[I].VendorTable);
    }
  }
  return nullptr;
}

}  // namespace

EFI_STATUS PublishSmbios(const LAUNCHER_OPTIONS *Options) {
  if (Options->Smbios == SmbiosPublish::Only3x) {
    Say(u"LAUNCHER: SMBIOS: firmware tables unchanged (3.0 entry point only)\n");
    return EFI_SUCCESS;
  }
  if (Options->Smbios == SmbiosPublish::Nothing) {
    // Installing a null table removes the GUID's entry. The mode succeeds whatever the calls
    // return, and only the second status is shown.
    gBS->InstallConfigurationTable(&gEfiSmbiosTableGuid, nullptr);
    EFI_STATUS Status = gBS->InstallConfigurationTable(&gEfiSmbios3TableGuid, nullptr);
    Say(u"LAUNCHER: SMBIOS: all entry points removed [%x]\n", Status);
    return EFI_SUCCESS;
  }

  const SMBIOS_TABLE_3_0_ENTRY_POINT *Entry3 = FindEntryPoint3();
  if (Entry3 == nullptr) {
    Say(u"LAUNCHER: ERROR: no SMBIOS 3.0 entry point to copy\n");
    return EFI_NOT_FOUND;
  }
  const UINT8 *Source = reinterpret_cast<const UINT8 *>(static_cast<UINTN>(Entry3->TableAddress));
  UINTN Limit = Entry3->TableMaximumSize;

  // Room for the entry point padded to 0x20 bytes, the whole source table, and the growth of type
  // 0 by two replaced strings.
  UINTN Capacity = 0x20 + Limit + 2 * LAUNCHER_TEXT_MAX + 8;
  UINTN Pages = EFI_SIZE_TO_PAGES(Capacity);
  // The 2.x entry point holds a 32-bit table address.
  EFI_PHYSICAL_ADDRESS Address = 0xFFFFFFFFULL;
  EFI_STATUS Status = gBS->AllocatePages(AllocateMaxAddress, EfiRuntimeServicesData, Pages, &Address);
  if (EFI_ERROR(Status)) {
    Say(u"LAUNCHER: ERROR: no memory below 4 GiB for SMBIOS [%x]\n", Status);
    return Status;
  }
  UINT8 *Block = reinterpret_cast<UINT8 *>(static_cast<UINTN>(Address));
  // The checksum fields rely on this zero fill.
  gBS->SetMem(Block, Pages * EFI_PAGE_SIZE, 0);
  SMBIOS_TABLE_ENTRY_POINT *Entry = reinterpret_cast<SMBIOS_TABLE_ENTRY_POINT *>(Block);
  UINT8 *Table = Block + 0x20;

  UINTN Offset = 0;
  UINTN Written = 0;
  UINTN Count = 0;
  UINTN Largest = 0;
  BOOLEAN SawType0 = FALSE;
  // The limit is only a maximum size, so the walk normally stops after the type 127 structure. A
  // structure that StructureSize rejects also stops it, and those already copied are still
  // published.
  while (Offset < Limit) {
    UINTN Size = StructureSize(Source, Offset, Limit);
    if (Size == 0) {
      break;
    }
    const UINT8 *Structure = &Source[Offset];
    UINTN Out;
    if (Structure[0] == 0 && !SawType0) {
      Out = WriteType0(Structure, Size, Options, &Table[Written]);
      SawType0 = TRUE;
    } else {
      CopyBytes(&Table[Written], Structure, Size);
      Out = Size;
    }
    Written += Out;
    // Uses the size written, since new strings can make type 0 larger or smaller than its source.
    Largest = Out > Largest ? Out : Largest;
    Count++;
    Offset += Size;
    if (Structure[0] == kEndOfTable) {
      break;
    }
  }
  // The entry point holds these totals in 16 bits. Largest cannot exceed Written, so this check
  // covers its cast too.
  if (Written > MAX_UINT16 || Count > MAX_UINT16) {
    Say(u"LAUNCHER: ERROR: SMBIOS table too large for a 2.x entry point\n");
    gBS->FreePages(Address, Pages);
    return EFI_BAD_BUFFER_SIZE;
  }

  const UINT8 Anchor[4] = {'_', 'S', 'M', '_'};
  const UINT8 Intermediate[5] = {'_', 'D', 'M', 'I', '_'};
  CopyBytes(Entry->AnchorString, Anchor, sizeof(Anchor));
  CopyBytes(Entry->IntermediateAnchorString, Intermediate, sizeof(Intermediate));
  Entry->EntryPointLength = sizeof(SMBIOS_TABLE_ENTRY_POINT);
  Entry->MajorVersion = 2;
  Entry->MinorVersion = 8;
  Entry->MaxStructureSize = static_cast<UINT16>(Largest);
  Entry->EntryPointRevision = 0;
  Entry->TableLength = static_cast<UINT16>(Written);
  Entry->TableAddress = static_cast<UINT32>(reinterpret_cast<UINTN>(Table));
  Entry->NumberOfSmbiosStructures = static_cast<UINT16>(Count);
  Entry->SmbiosBcdRevision = 0x28;
  UINT8 *Raw = reinterpret_cast<UINT8 *>(Entry);
  // Sums the 15 bytes from the intermediate anchor at 0x10. It must be stored first, because the
  // whole-structure checksum below includes it.
  Entry->IntermediateChecksum = Checksum(Raw + 0x10, sizeof(SMBIOS_TABLE_ENTRY_POINT) - 0x10);
  Entry->EntryPointStructureChecksum = Checksum(Raw, sizeof(SMBIOS_TABLE_ENTRY_POINT));

  Status = gBS->InstallConfigurationTable(&gEfiSmbiosTableGuid, Entry);
  if (EFI_ERROR(Status)) {
    Say(u"LAUNCHER: ERROR: InstallConfigurationTable SMBIOS [%x]\n", Status);
    gBS->FreePages(Address, Pages);
    return Status;
  }
  Say(u"LAUNCHER: SMBIOS: 2.x entry point at 0x%x, %d structures, %d bytes, type 0 %s\n",
      static_cast<UINT64>(Address), static_cast<UINT64>(Count), static_cast<UINT64>(Written),
      SawType0 ? u"present" : u"missing");
  if (Options->HasBios) {
    Say(u"LAUNCHER: SMBIOS: BIOS Version [%a]\n", Options->BiosAbsent ? "(none)" : Options->Bios);
  }
  return EFI_SUCCESS;
}
