// Intrusive doubly linked lists: a head that links to itself is empty.
#include "Library/BaseLib.h"

LIST_ENTRY *InitializeListHead(LIST_ENTRY *ListHead) {
  ListHead->ForwardLink = ListHead;
  ListHead->BackLink = ListHead;
  return ListHead;
}

LIST_ENTRY *InsertHeadList(LIST_ENTRY *ListHead, LIST_ENTRY *Entry) {
  Entry->ForwardLink = ListHead->ForwardLink;
  Entry->BackLink = ListHead;
  Entry->ForwardLink->BackLink = Entry;
  ListHead->ForwardLink = Entry;
  return ListHead;
}

LIST_ENTRY *InsertTailList(LIST_ENTRY *ListHead, LIST_ENTRY *Entry) {
  Entry->ForwardLink = ListHead;
  Entry->BackLink = ListHead->BackLink;
  Entry->BackLink->ForwardLink = Entry;
  ListHead->BackLink = Entry;
  return ListHead;
}

LIST_ENTRY *RemoveEntryList(const LIST_ENTRY *Entry) {
  LIST_ENTRY *Next = Entry->ForwardLink;
  Next->BackLink = Entry->BackLink;
  Entry->BackLink->ForwardLink = Next;
  return Next;
}

BOOLEAN IsListEmpty(const LIST_ENTRY *ListHead) { return ListHead->ForwardLink == ListHead ? TRUE : FALSE; }

LIST_ENTRY *GetFirstNode(const LIST_ENTRY *List) { return List->ForwardLink; }

LIST_ENTRY *GetNextNode(const LIST_ENTRY *List, const LIST_ENTRY *Node) { return Node->ForwardLink; }

BOOLEAN IsNull(const LIST_ENTRY *List, const LIST_ENTRY *Node) { return Node == List ? TRUE : FALSE; }
