// The intrusive list: order of insertion, removal while walking, emptiness.
#include <vector>

#include <gtest/gtest.h>

#include "Library/BaseLib.h"

namespace {

struct Record {
  LIST_ENTRY Link;  // first member, as every listed record has it
  int Id;
};

std::vector<int> Walk(const LIST_ENTRY *Head) {
  std::vector<int> Ids;
  for (LIST_ENTRY *Node = GetFirstNode(Head); !IsNull(Head, Node); Node = GetNextNode(Head, Node)) {
    Ids.push_back(BASE_CR(Node, Record, Link)->Id);
  }
  // The back links must describe the same list in reverse.
  std::vector<int> Back;
  for (LIST_ENTRY *Node = Head->BackLink; Node != Head; Node = Node->BackLink) {
    Back.insert(Back.begin(), BASE_CR(Node, Record, Link)->Id);
  }
  EXPECT_EQ(Ids, Back);
  return Ids;
}

TEST(LinkedList, InsertOrderAndEmptiness) {
  LIST_ENTRY Head;
  EXPECT_EQ(InitializeListHead(&Head), &Head);
  EXPECT_TRUE(IsListEmpty(&Head));
  EXPECT_TRUE(IsNull(&Head, GetFirstNode(&Head)));

  Record A{{}, 1}, B{{}, 2}, C{{}, 3};
  InsertTailList(&Head, &A.Link);
  InsertTailList(&Head, &B.Link);
  InsertHeadList(&Head, &C.Link);
  EXPECT_FALSE(IsListEmpty(&Head));
  EXPECT_EQ(Walk(&Head), (std::vector<int>{3, 1, 2}));
}

TEST(LinkedList, RemoveReturnsNextSoWalksCanRemove) {
  LIST_ENTRY Head;
  InitializeListHead(&Head);
  Record R[5];
  for (int I = 0; I < 5; I++) {
    R[I].Id = I;
    InsertTailList(&Head, &R[I].Link);
  }
  // Remove the even ones while walking, as the record releases do.
  LIST_ENTRY *Node = GetFirstNode(&Head);
  while (!IsNull(&Head, Node)) {
    if (BASE_CR(Node, Record, Link)->Id % 2 == 0) {
      Node = RemoveEntryList(Node);
    } else {
      Node = GetNextNode(&Head, Node);
    }
  }
  EXPECT_EQ(Walk(&Head), (std::vector<int>{1, 3}));
  EXPECT_EQ(RemoveEntryList(&R[3].Link), &Head);
  EXPECT_EQ(RemoveEntryList(&R[1].Link), &Head);
  EXPECT_TRUE(IsListEmpty(&Head));
}

}  // namespace
