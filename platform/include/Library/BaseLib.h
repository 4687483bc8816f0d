// String and list primitives. The safe forms (ending in S) report an error
// instead of writing past a destination.
#pragma once

#include "Uefi/UefiBaseType.h"

// Declares string helpers for 16-bit and 8-bit text plus an intrusive circular list. The RETURN
// names are aliases of the EFI codes, so results can be passed on as EFI_STATUS without
// conversion. Callers of the S forms must check that status, because a refused copy is reported
// only there.
typedef EFI_STATUS RETURN_STATUS;
#define RETURN_SUCCESS EFI_SUCCESS
#define RETURN_INVALID_PARAMETER EFI_INVALID_PARAMETER
#define RETURN_BUFFER_TOO_SMALL EFI_BUFFER_TOO_SMALL
#define RETURN_ACCESS_DENIED EFI_ACCESS_DENIED
#define RETURN_UNSUPPORTED EFI_UNSUPPORTED

// ---- UCS-2 strings ----------------------------------------------------------
UINTN StrLen(const CHAR16 *String);
// For L"ab" this is 6, while StrLen gives 2; use this one for allocation and copy sizes.
UINTN StrSize(const CHAR16 *String);  // bytes, terminator included
UINTN StrnLenS(const CHAR16 *String, UINTN MaxSize);
UINTN StrnSizeS(const CHAR16 *String, UINTN MaxSize);
// DestMax counts CHAR16 units including the terminator, not bytes: a 64-byte buffer has a DestMax
// of 32.
RETURN_STATUS StrCpyS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source);
RETURN_STATUS StrnCpyS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source, UINTN Length);
RETURN_STATUS StrCatS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source);
RETURN_STATUS StrnCatS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source, UINTN Length);
INTN StrCmp(const CHAR16 *FirstString, const CHAR16 *SecondString);
INTN StrnCmp(const CHAR16 *FirstString, const CHAR16 *SecondString, UINTN Length);
CHAR16 *StrStr(const CHAR16 *String, const CHAR16 *SearchString);
// EndPointer receives the place where parsing stopped, which lets a caller detect trailing text.
RETURN_STATUS StrDecimalToUintnS(const CHAR16 *String, CHAR16 **EndPointer, UINTN *Data);
RETURN_STATUS StrHexToUintnS(const CHAR16 *String, CHAR16 **EndPointer, UINTN *Data);
RETURN_STATUS UnicodeStrToAsciiStrS(const CHAR16 *Source, CHAR8 *Destination, UINTN DestMax);

// ---- 8-bit strings ----------------------------------------------------------
UINTN AsciiStrLen(const CHAR8 *String);
UINTN AsciiStrSize(const CHAR8 *String);
UINTN AsciiStrnLenS(const CHAR8 *String, UINTN MaxSize);
INTN AsciiStrCmp(const CHAR8 *FirstString, const CHAR8 *SecondString);
INTN AsciiStriCmp(const CHAR8 *FirstString, const CHAR8 *SecondString);
INTN AsciiStrnCmp(const CHAR8 *FirstString, const CHAR8 *SecondString, UINTN Length);
CHAR8 *AsciiStrStr(const CHAR8 *String, const CHAR8 *SearchString);
RETURN_STATUS AsciiStrCpyS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source);
RETURN_STATUS AsciiStrnCpyS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source, UINTN Length);
RETURN_STATUS AsciiStrCatS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source);
RETURN_STATUS AsciiStrDecimalToUintnS(const CHAR8 *String, CHAR8 **EndPointer, UINTN *Data);
// DestMax counts CHAR16 units of the destination, so the buffer takes twice that many bytes.
RETURN_STATUS AsciiStrToUnicodeStrS(const CHAR8 *Source, CHAR16 *Destination, UINTN DestMax);

// ---- Doubly linked lists (the entry is the first member of its record) ------
typedef struct _LIST_ENTRY LIST_ENTRY;
// The links form a ring through the head, which carries no record itself. An empty list is a head
// whose two links point to itself.
struct _LIST_ENTRY {
  LIST_ENTRY *ForwardLink;
  LIST_ENTRY *BackLink;
};

// Must run before any other list call on this head, since the others follow its links.
LIST_ENTRY *InitializeListHead(LIST_ENTRY *ListHead);
LIST_ENTRY *InsertHeadList(LIST_ENTRY *ListHead, LIST_ENTRY *Entry);
LIST_ENTRY *InsertTailList(LIST_ENTRY *ListHead, LIST_ENTRY *Entry);
// Take the next entry from the result before freeing the record, as the removed entry's own links
// are no longer usable for walking.
LIST_ENTRY *RemoveEntryList(const LIST_ENTRY *Entry);  // returns the entry after the removed one
BOOLEAN IsListEmpty(const LIST_ENTRY *ListHead);
LIST_ENTRY *GetFirstNode(const LIST_ENTRY *List);
LIST_ENTRY *GetNextNode(const LIST_ENTRY *List, const LIST_ENTRY *Node);
// Marks the end of a walk: Node is the head itself, not a null pointer.
BOOLEAN IsNull(const LIST_ENTRY *List, const LIST_ENTRY *Node);
